#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/byte_io.h"
#include "zura/node/replication_dispatch.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"

namespace zav::zura::replication {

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
