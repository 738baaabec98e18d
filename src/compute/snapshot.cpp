#include "compute/snapshot.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "base/compact_reader.h"

namespace zav::compute {

namespace {

constexpr size_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr size_t kMinLedgerEntry = 11;  // node id, name length, one name byte, flag

void put_u64(uint8_t*& p, uint64_t v) {
  base::store_le<uint64_t>(p, v);
  p += 8;
}
void put_u32(uint8_t*& p, uint32_t v) {
  base::store_le<uint32_t>(p, v);
  p += 4;
}
void put_bytes(uint8_t*& p, std::span<const uint8_t> b) {
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  p += b.size();
}

}  // namespace

std::vector<uint8_t> DaemonBindings::to_bytes(std::span<const SubscriptionBinding> bindings) {
  if (bindings.size() > kU32Max) base::fatal("subscription ledger exceeds 4 billion entries");
  size_t size = 4;
  for (const auto& b : bindings) {
    if (b.channel.size() > 0xFFFF) base::fatal("channel name validation already caps at u16");
    if (b.token && b.token->size() > 0xFFFF) base::fatal("token bytes exceed u16::MAX \u2014 caller bug");
    size += 8 + 2 + b.channel.size() + 1 + (b.token ? 2 + b.token->size() : 0);
  }
  std::vector<uint8_t> out(size);
  uint8_t* p = out.data();
  put_u32(p, static_cast<uint32_t>(bindings.size()));
  for (const auto& b : bindings) {
    put_u64(p, b.node_id);
    base::store_le<uint16_t>(p, static_cast<uint16_t>(b.channel.size()));
    p += 2;
    const auto name = b.channel.as_str();
    put_bytes(p, {reinterpret_cast<const uint8_t*>(name.data()), name.size()});
    *p++ = b.token ? 1 : 0;
    if (b.token) {
      base::store_le<uint16_t>(p, static_cast<uint16_t>(b.token->size()));
      p += 2;
      put_bytes(p, *b.token);
    }
  }
  return out;
}

std::optional<std::vector<SubscriptionBinding>> DaemonBindings::decode(std::span<const uint8_t> bytes) {
  std::vector<SubscriptionBinding> out;
  if (bytes.empty()) return out;
  if (bytes.size() < 4) return std::nullopt;
  const uint32_t count = base::load_le<uint32_t>(bytes.data());
  if ((bytes.size() - 4) / kMinLedgerEntry < count) return std::nullopt;
  out.reserve(count);
  size_t off = 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (bytes.size() - off < 10) return std::nullopt;
    const uint64_t node = base::load_le<uint64_t>(bytes.data() + off);
    const uint16_t len = base::load_le<uint16_t>(bytes.data() + off + 8);
    off += 10;
    if (len >= bytes.size() - off) return std::nullopt;  // the flag byte must remain
    const uint8_t* name = bytes.data() + off;
    if (!base::compact::detail::valid_utf8(name, len)) return std::nullopt;
    auto channel = zura::ChannelName::create({reinterpret_cast<const char*>(name), len});
    if (!channel) return std::nullopt;
    off += len;
    const uint8_t flag = bytes[off++];
    std::optional<std::vector<uint8_t>> token;
    if (flag == 1) {
      if (bytes.size() - off < 2) return std::nullopt;
      const uint16_t tlen = base::load_le<uint16_t>(bytes.data() + off);
      off += 2;
      if (bytes.size() - off < tlen) return std::nullopt;
      token.emplace(bytes.begin() + off, bytes.begin() + off + tlen);
      off += tlen;
    } else if (flag != 0) {
      return std::nullopt;
    }
    SubscriptionBinding b{node, std::move(*channel), std::move(token)};
    bool replaced = false;
    for (auto& e : out) {
      if (e.node_id == b.node_id && e.channel == b.channel) {
        e = std::move(b);
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(std::move(b));
  }
  if (off != bytes.size()) return std::nullopt;
  return out;
}

std::string SnapshotError::to_string() const {
  return fmt::format("snapshot exceeds wire-format cap (state_len={}, bindings_len={}, max=u32::MAX)", state_len,
                     bindings_len);
}

std::string SnapshotError::debug_string() const {
  return fmt::format("ExceedsWireFormat {{ state_len: {}, bindings_len: {} }}", state_len, bindings_len);
}

std::optional<size_t> StateSnapshot::encoded_size(size_t state_len, size_t bindings_len, bool envelope) {
  if (state_len > kU32Max || bindings_len > kU32Max) return std::nullopt;
  return kSnapshotFixedSize + state_len + bindings_len + (envelope ? kEnvelopeSize : 0);
}

base::Result<std::vector<uint8_t>, SnapshotError> StateSnapshot::try_to_bytes() const {
  auto size = encoded_size(state.size(), bindings_bytes.size(), identity_envelope.has_value());
  if (!size) return base::fail(SnapshotError{SnapshotErrorKind::ExceedsWireFormat, state.size(), bindings_bytes.size()});
  std::vector<uint8_t> out(*size);
  uint8_t* p = out.data();
  put_bytes(p, kSnapshotMagic);
  *p++ = kSnapshotVersion;
  put_bytes(p, entity_id.bytes());
  put_u64(p, through_seq);
  put_bytes(p, head_link.to_bytes());
  put_u64(p, created_at);
  put_u32(p, static_cast<uint32_t>(state.size()));
  put_bytes(p, state.span());
  put_u32(p, static_cast<uint32_t>(bindings_bytes.size()));
  put_bytes(p, bindings_bytes);
  *p++ = identity_envelope ? 1 : 0;
  if (identity_envelope) put_bytes(p, *identity_envelope);
  return out;
}

std::optional<StateSnapshot> StateSnapshot::from_bytes(std::span<const uint8_t> b) {
  if (b.size() < 4 || std::memcmp(b.data(), kSnapshotMagic, 4) != 0) return std::nullopt;
  if (b.size() < 5 || b[4] != kSnapshotVersion) return std::nullopt;
  if (b.size() < kSnapshotStateLenOffset + 4) return std::nullopt;
  const size_t s = base::load_le<uint32_t>(b.data() + kSnapshotStateLenOffset);
  size_t off = kSnapshotStateLenOffset + 4;
  if (b.size() - off < s) return std::nullopt;
  const size_t state_off = off;
  off += s;
  if (b.size() - off < 4) return std::nullopt;
  const size_t bl = base::load_le<uint32_t>(b.data() + off);
  off += 4;
  if (b.size() - off < bl) return std::nullopt;
  const size_t bindings_off = off;
  off += bl;
  if (b.size() - off < 1) return std::nullopt;
  const uint8_t flag = b[off++];
  std::optional<zura::IdentityEnvelope::Bytes> envelope;
  if (flag == 1) {
    if (b.size() - off < kEnvelopeSize || b[off] != 1) return std::nullopt;
    envelope.emplace();
    std::memcpy(envelope->data(), b.data() + off, kEnvelopeSize);
    off += kEnvelopeSize;
  } else if (flag != 0) {
    return std::nullopt;
  }
  if (off != b.size()) return std::nullopt;
  StateSnapshot snap;
  snap.through_seq = base::load_le<uint64_t>(b.data() + 37);
  snap.head_link = {base::load_le<uint64_t>(b.data() + 45), base::load_le<uint64_t>(b.data() + 53),
                    base::load_le<uint64_t>(b.data() + 61), base::load_le<uint64_t>(b.data() + 69)};
  if (snap.through_seq != snap.head_link.sequence) return std::nullopt;
  snap.entity_id = zura::EntityId(std::span<const uint8_t, 32>(b.data() + 5, 32));
  if (snap.head_link.origin_hash != snap.entity_id.origin_hash()) return std::nullopt;
  snap.created_at = base::load_le<uint64_t>(b.data() + 77);
  snap.state = base::Bytes::copy_from(b.subspan(state_off, s));
  snap.bindings_bytes.assign(b.begin() + bindings_off, b.begin() + bindings_off + bl);
  snap.identity_envelope = envelope;
  return snap;
}

}  // namespace zav::compute
