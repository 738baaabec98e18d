#include "zura/node/inbound/wire.h"

#include <algorithm>

#include "base/byte_io.h"

namespace zav::zura::inbound {

DatagramKind classify_datagram(std::span<const uint8_t> d) noexcept {
  const size_t n = d.size();
  if (n <= 1) return DatagramKind::Drop;
  const uint16_t word = base::load_le<uint16_t>(d.data());
  if (n == kPingwaveSize) {
    if (word == kMeshMagic) return DatagramKind::MeshPacket;
    if (d[63] < 4) return DatagramKind::Pingwave;
  } else if (n == kKeepaliveSize && word == kKeepaliveMagic) {
    return DatagramKind::PunchKeepalive;
  }
  switch (word) {
    case kMeshMagic:
      return DatagramKind::MeshPacket;
    case kRelayedMagic:
      return DatagramKind::Relayed;
    case kProtectedHopMagic:
      return DatagramKind::ProtectedHop;
    default:
      return DatagramKind::Drop;
  }
}

void rewrite_for_forward(std::span<uint8_t, kRoutingHeaderSize> h) noexcept {
  h[2] = static_cast<uint8_t>(h[2] - 1);
  if (h[3] != 0xFF) ++h[3];
  h[4] &= 0x0F;
}

uint64_t primary_bits(const PrimaryCapabilities& p) noexcept {
  return uint64_t{p.reserved1} | uint64_t{p.model_count} << 32 | uint64_t{p.memory_class} << 40 |
         uint64_t{p.reserved0} << 48 | uint64_t{p.has_gpu ? 1u : 0u} << 56;
}

PrimaryCapabilities primary_from_bits(uint64_t bits) noexcept {
  PrimaryCapabilities p;
  p.reserved1 = static_cast<uint32_t>(bits);
  p.model_count = static_cast<uint8_t>(bits >> 32);
  p.memory_class = static_cast<uint8_t>(bits >> 40);
  p.reserved0 = static_cast<uint8_t>(bits >> 48);
  p.has_gpu = static_cast<uint8_t>(bits >> 56) != 0;
  return p;
}

std::optional<Pingwave> decode_pingwave(std::span<const uint8_t> d) noexcept {
  if (d.size() != kPingwaveSize) return std::nullopt;
  const uint8_t* p = d.data();
  Pingwave pw;
  std::copy_n(p, pw.origin.size(), pw.origin.begin());
  pw.sequence = base::load_le<uint64_t>(p + 32);
  pw.hop_budget = p[40];
  pw.hop_count = p[41];
  pw.timestamp_us = base::load_le<uint64_t>(p + 42);
  pw.capability_hash = base::load_le<uint64_t>(p + 50);
  pw.capability_version = base::load_le<uint32_t>(p + 58);
  pw.reserved = p[62];
  pw.health = p[63];
  const uint64_t bits = uint64_t{p[64]} << 56 | uint64_t{p[65]} << 32 |
                        uint64_t{base::load_le<uint16_t>(p + 66)} << 40 | base::load_le<uint32_t>(p + 68);
  pw.primary = primary_from_bits(bits);
  return pw;
}

std::array<uint8_t, kPingwaveSize> encode_pingwave(const Pingwave& pw) noexcept {
  std::array<uint8_t, kPingwaveSize> out{};
  uint8_t* p = out.data();
  std::copy(pw.origin.begin(), pw.origin.end(), p);
  base::store_le<uint64_t>(p + 32, pw.sequence);
  p[40] = pw.hop_budget;
  p[41] = pw.hop_count;
  base::store_le<uint64_t>(p + 42, pw.timestamp_us);
  base::store_le<uint64_t>(p + 50, pw.capability_hash);
  base::store_le<uint32_t>(p + 58, pw.capability_version);
  p[62] = pw.reserved;
  p[63] = pw.health;
  const uint64_t bits = primary_bits(pw.primary);
  p[64] = static_cast<uint8_t>(bits >> 56);
  p[65] = static_cast<uint8_t>(bits >> 32);
  base::store_le<uint16_t>(p + 66, static_cast<uint16_t>(bits >> 40));
  base::store_le<uint32_t>(p + 68, static_cast<uint32_t>(bits));
  return out;
}

std::optional<Keepalive> decode_keepalive(std::span<const uint8_t> d) noexcept {
  if (d.size() != kKeepaliveSize || base::load_le<uint16_t>(d.data()) != kKeepaliveMagic) return std::nullopt;
  return Keepalive{.sender_node_id = base::load_le<uint64_t>(d.data() + 2),
                   .reserved = base::load_le<uint32_t>(d.data() + 10)};
}

uint64_t node_id_of_key(const ProximityNodeId& key) noexcept { return base::load_le<uint64_t>(key.data()); }

ProximityNodeId key_of_node_id(uint64_t node_id) noexcept {
  ProximityNodeId k{};
  base::store_le<uint64_t>(k.data(), node_id);
  return k;
}

}  // namespace zav::zura::inbound
