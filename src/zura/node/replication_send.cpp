#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/blake2s.h"
#include "base/byte_io.h"
#include "base/compact_reader.h"
#include "zura/node/replication_dispatch.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"
#include "zura/transport/zav_header.h"

namespace zav::zura::replication {

static_assert(kMaxMessageSize == kMaxPayload - kFrameLenSize);

namespace {

uint32_t saturate_u32(size_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(v);
}

// The longest prefix of at most `max` bytes that does not end inside a
// multi-byte character.
size_t cut_at_boundary(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

void head(base::ByteWriter& w, uint8_t type, const ChannelId& id) {
  w.u16le(kSubprotocol);
  w.u8(type);
  w.bytes(std::span<const uint8_t>(id.bytes));
}

}  // namespace

std::vector<uint8_t> encode(const SyncRequest& m) {
  std::vector<uint8_t> out;
  out.reserve(kSyncRequestSize);
  base::ByteWriter w(out);
  head(w, kTypeSyncRequest, m.channel_id);
  w.u64le(m.since_seq);
  w.u32le(m.max_bytes);
  w.u64le(m.request_id);
  w.u8(m.traffic_class);
  return out;
}

std::vector<uint8_t> encode(const SyncResponse& m) {
  size_t size = kSyncResponseHeaderSize;
  for (const auto& e : m.events) size += kSyncEventHeaderSize + e.payload.size();
  std::vector<uint8_t> out;
  out.reserve(size);
  base::ByteWriter w(out);
  head(w, kTypeSyncResponse, m.channel_id);
  w.u64le(m.from_seq);
  w.u64le(m.first_retained_seq);
  w.u64le(m.request_id);
  w.u32le(saturate_u32(m.events.size()));
  for (const auto& e : m.events) {
    w.u64le(e.seq);
    w.u32le(saturate_u32(e.payload.size()));
    w.bytes(e.payload.span());
  }
  return out;
}

std::vector<uint8_t> encode(const SyncNack& m) {
  const size_t n = cut_at_boundary(m.detail, kMaxNackDetail);
  std::vector<uint8_t> out;
  out.reserve(kSyncNackHeaderSize + n);
  base::ByteWriter w(out);
  head(w, kTypeSyncNack, m.channel_id);
  w.u64le(m.since_seq);
  w.u8(m.reason);
  w.u64le(m.first_retained_seq);
  w.u64le(m.request_id);
  w.u16le(static_cast<uint16_t>(n));
  w.bytes(std::string_view(m.detail).substr(0, n));
  return out;
}

std::vector<uint8_t> encode(const ReplicationHeartbeat& m) {
  std::vector<uint8_t> out;
  out.reserve(kHeartbeatSize);
  base::ByteWriter w(out);
  head(w, kTypeHeartbeat, m.channel_id);
  w.u64le(m.tail_seq);
  w.u8(m.role);
  w.u64le(m.sent_at_ms);
  return out;
}

ChannelId ChannelId::from_name(std::string_view name) noexcept {
  ChannelId id;
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  // The key is a fixed 19 bytes, below the 32-byte limit: this cannot fail.
  if (auto d = base::blake2s_256_keyed(kChannelIdKey, std::span<const uint8_t>(p, name.size()))) {
    std::copy(d->begin(), d->end(), id.bytes.begin());
  }
  return id;
}

std::string debug_string(const ChannelId& id) {
  std::string out = "ChannelId([";
  for (size_t i = 0; i < id.bytes.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{}", id.bytes[i]);
  }
  out += "])";
  return out;
}

namespace {

SyncDecodeError too_short(size_t expected, size_t actual) {
  return SyncDecodeError{SyncDecodeErrorKind::TooShort, expected, actual, 0, 0};
}

// The subprotocol and type checks every decoder starts with.
std::optional<SyncDecodeError> check_head(std::span<const uint8_t> b, uint8_t type) {
  if (b.size() < 2) return too_short(3, b.size());
  const auto sub = base::load_le<uint16_t>(b.data());
  if (sub != kSubprotocol) return SyncDecodeError{SyncDecodeErrorKind::WrongSubprotocol, 0, b.size(), sub, 0};
  if (b.size() < 3) return too_short(3, b.size());
  if (b[2] != type) return SyncDecodeError{SyncDecodeErrorKind::WrongType, 0, b.size(), b[2], type};
  return std::nullopt;
}

ChannelId channel_at(std::span<const uint8_t> b) {
  ChannelId id;
  std::copy_n(b.data() + 3, id.bytes.size(), id.bytes.begin());
  return id;
}

size_t saturating_add(size_t a, size_t b) {
  return a > std::numeric_limits<size_t>::max() - b ? std::numeric_limits<size_t>::max() : a + b;
}

}  // namespace

base::Result<SyncResponse, SyncDecodeError> SyncResponse::from_bytes(std::span<const uint8_t> b) {
  if (auto e = check_head(b, kTypeSyncResponse)) return base::fail(*e);
  if (b.size() < kSyncResponseHeaderSize) return base::fail(too_short(kSyncResponseHeaderSize, b.size()));
  SyncResponse r;
  r.channel_id = channel_at(b);
  r.from_seq = base::load_le<uint64_t>(b.data() + 35);
  r.first_retained_seq = base::load_le<uint64_t>(b.data() + 43);
  r.request_id = base::load_le<uint64_t>(b.data() + 51);
  const uint32_t count = base::load_le<uint32_t>(b.data() + 59);
  r.events.reserve(std::min<size_t>(count, kMaxReservedEntries));
  size_t off = kSyncResponseHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (b.size() - off < kSyncEventHeaderSize) return base::fail(too_short(off + kSyncEventHeaderSize, b.size()));
    const uint64_t seq = base::load_le<uint64_t>(b.data() + off);
    const uint32_t len = base::load_le<uint32_t>(b.data() + off + 8);
    const size_t body = off + kSyncEventHeaderSize;
    if (b.size() - body < len) return base::fail(too_short(saturating_add(body, len), b.size()));
    r.events.push_back(SyncEvent{seq, base::Bytes::copy_from(b.subspan(body, len))});
    off = body + len;
  }
  return r;
}

base::Result<SyncNack, SyncDecodeError> SyncNack::from_bytes(std::span<const uint8_t> b) {
  if (auto e = check_head(b, kTypeSyncNack)) return base::fail(*e);
  if (b.size() < kSyncNackHeaderSize) return base::fail(too_short(kSyncNackHeaderSize, b.size()));
  const uint8_t reason = b[43];
  if (reason < 1 || reason > 4) return base::fail(SyncDecodeError{SyncDecodeErrorKind::InvalidReason, 0, b.size(), reason, 0});
  const uint16_t len = base::load_le<uint16_t>(b.data() + 60);
  if (b.size() - kSyncNackHeaderSize < len) return base::fail(too_short(kSyncNackHeaderSize + len, b.size()));
  const uint8_t* detail = b.data() + kSyncNackHeaderSize;
  if (!base::compact::detail::valid_utf8(detail, len)) {
    return base::fail(SyncDecodeError{SyncDecodeErrorKind::InvalidUtf8, 0, b.size(), 0, 0});
  }
  SyncNack n;
  n.detail.assign(reinterpret_cast<const char*>(detail), len);
  n.channel_id = channel_at(b);
  n.since_seq = base::load_le<uint64_t>(b.data() + 35);
  n.reason = reason;
  n.first_retained_seq = base::load_le<uint64_t>(b.data() + 44);
  n.request_id = base::load_le<uint64_t>(b.data() + 52);
  return n;
}

std::optional<SyncRequest> decode_sync_request(std::span<const uint8_t> b) noexcept {
  if (check_head(b, kTypeSyncRequest) || b.size() < kSyncRequestSize - 1) return std::nullopt;
  SyncRequest r;
  r.channel_id = channel_at(b);
  r.since_seq = base::load_le<uint64_t>(b.data() + 35);
  r.max_bytes = base::load_le<uint32_t>(b.data() + 43);
  r.request_id = base::load_le<uint64_t>(b.data() + 47);
  const uint8_t cls = b.size() >= kSyncRequestSize ? b[55] : 0;
  r.traffic_class = (cls == 1 || cls == 2) ? cls : 0;
  return r;
}

std::optional<ReplicationHeartbeat> decode_heartbeat(std::span<const uint8_t> b) noexcept {
  if (check_head(b, kTypeHeartbeat) || b.size() < kHeartbeatSize || b[43] >= 4) return std::nullopt;
  ReplicationHeartbeat h;
  h.channel_id = channel_at(b);
  h.tail_seq = base::load_le<uint64_t>(b.data() + 35);
  h.role = b[43];
  h.sent_at_ms = base::load_le<uint64_t>(b.data() + 44);
  return h;
}

rt::Task<base::Result<void, bus::AdapterError>> send_pelox_payload(NodeSender sender, uint64_t target,
                                                                   base::Bytes payload) {
  if (!sender.sessions->peers.contains(target)) {
    co_return base::fail(bus::AdapterError::connection(fmt::format("replication: peer {:#x} unknown", target)));
  }
  co_return co_await send_subprotocol_to_node(std::move(sender), target, kSubprotocol, std::move(payload));
}

}  // namespace zav::zura::replication

namespace zav::zura {

rt::Task<bus::AdapterResult> ZuraNode::send_heartbeat(uint64_t target, replication::ReplicationHeartbeat message) {
  co_return co_await replication::send_pelox_payload(NodeSender::of(*this), target,
                                                     base::Bytes(replication::encode(message)));
}

rt::Task<bus::AdapterResult> ZuraNode::send_sync_request(uint64_t target, replication::SyncRequest message) {
  co_return co_await replication::send_pelox_payload(NodeSender::of(*this), target,
                                                     base::Bytes(replication::encode(message)));
}

rt::Task<bus::AdapterResult> ZuraNode::send_sync_response(uint64_t target, replication::SyncResponse message) {
  co_return co_await replication::send_pelox_payload(NodeSender::of(*this), target,
                                                     base::Bytes(replication::encode(message)));
}

rt::Task<bus::AdapterResult> ZuraNode::send_sync_nack(uint64_t target, replication::SyncNack message) {
  co_return co_await replication::send_pelox_payload(NodeSender::of(*this), target,
                                                     base::Bytes(replication::encode(message)));
}

}  // namespace zav::zura
