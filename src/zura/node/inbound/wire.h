// The byte-level rules of inbound datagrams: which kind a datagram is, the
// routing-header rewrite a forwarder applies, the 72-byte pingwave and the
// 14-byte punch keepalive. Pure functions; no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zura/capability/proximity.h"
#include "zura/node/traversal.h"

namespace zav::zura::inbound {

inline constexpr uint16_t kMeshMagic = 0x5A41;
inline constexpr uint16_t kRelayedMagic = 0x5452;
inline constexpr uint16_t kProtectedHopMagic = 0x5248;
inline constexpr uint16_t kKeepaliveMagic = 0x4850;

inline constexpr size_t kPingwaveSize = 72;
inline constexpr size_t kKeepaliveSize = 14;
inline constexpr size_t kRoutingHeaderSize = 18;
inline constexpr size_t kRelayedMinSize = kRoutingHeaderSize + 68;
inline constexpr size_t kProtectedHopMinSize = 52;
// Every sender writes 16 hops; a forwarder never passes on more.
inline constexpr uint8_t kMaxRelayTtl = 16;
// Pingwaves that have travelled further are not taken.
inline constexpr uint8_t kMaxPingwaveHops = 15;

enum class DatagramKind : uint8_t { Drop, MeshPacket, Relayed, ProtectedHop, PunchKeepalive, Pingwave };

// By length first, then by the first little-endian word: a 72-byte datagram
// whose byte 63 is below 4 is a pingwave unless it starts 0x5A41, a 14-byte
// one starting 0x4850 a keepalive; 0 and 1 bytes are dropped. Length floors
// of the other kinds are their handlers' checks.
[[nodiscard]] DatagramKind classify_datagram(std::span<const uint8_t> datagram) noexcept;

// The routing header as a forwarder sends it on: TTL minus 1, hop count
// plus 1 saturating at 255, flags cut to their low four bits, the rest
// unchanged. The caller has checked TTL > 0.
void rewrite_for_forward(std::span<uint8_t, kRoutingHeaderSize> header) noexcept;

// The pingwave of a 72-byte datagram (nothing for any other length).
[[nodiscard]] std::optional<Pingwave> decode_pingwave(std::span<const uint8_t> datagram) noexcept;
[[nodiscard]] std::array<uint8_t, kPingwaveSize> encode_pingwave(const Pingwave& pw) noexcept;

// `PrimaryCapabilities` as the u64 the pingwave carries: the has-GPU flag
// in bits 56-63, the model count in bits 32-39, the memory class and the
// reserved byte in bits 40-55, the reserved word in bits 0-31.
[[nodiscard]] uint64_t primary_bits(const PrimaryCapabilities& p) noexcept;
[[nodiscard]] PrimaryCapabilities primary_from_bits(uint64_t bits) noexcept;

// The keepalive of a 14-byte datagram starting 0x4850.
[[nodiscard]] std::optional<Keepalive> decode_keepalive(std::span<const uint8_t> datagram) noexcept;

// The first 8 bytes of a 32-byte proximity key as a node id, and back.
[[nodiscard]] uint64_t node_id_of_key(const ProximityNodeId& key) noexcept;
[[nodiscard]] ProximityNodeId key_of_node_id(uint64_t node_id) noexcept;

}  // namespace zav::zura::inbound

namespace zav::zura {
struct DispatchCtx;
namespace inbound {
// Whether the node holds verified gateway contexts (it is a subnet gateway).
[[nodiscard]] bool is_gateway(const DispatchCtx& ctx);
}  // namespace inbound
}  // namespace zav::zura
