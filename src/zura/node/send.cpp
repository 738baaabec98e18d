#include "zura/node/send.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "base/byte_io.h"
#include "base/clock.h"
#include "base/text_debug.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/event_limit.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"
#include "zura/transport/routed_header.h"
#include "zura/transport/session.h"
#include "zura/transport/thread_local_pool.h"
#include "zura/transport/zav_header.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {

namespace {

bus::AdapterError unknown_peer() { return bus::AdapterError::connection("unknown peer"); }

// As the bus's own UDP backend words it: a caller's event no packet carries.
std::optional<bus::AdapterError> refuse_oversize(size_t size) {
  if (auto refused = oversize_event(size)) return bus::AdapterError::serialization(std::move(*refused));
  return std::nullopt;
}

// The socket send as a task of its own, so the deadline race can cancel it;
// it holds the datagram for as long as the send may read it.
rt::Task<base::Result<size_t, std::error_code>> hold_and_send(std::shared_ptr<ZavSocket> socket,
                                                              base::Bytes datagram,
                                                              base::SocketAddr destination) {
  co_return co_await socket->send_to(datagram.span(), destination);
}

// Stream state for a frame: created fire-and-forget when absent, stamped and
// its next sequence number taken.
uint64_t take_sequence(ZavSession& session, uint64_t stream_id) {
  auto stream = session.get_or_create_stream_for_packet(stream_id, false);
  stream->last_activity_ns.store(base::current_timestamp(), std::memory_order_relaxed);
  return stream->tx_seq.fetch_add(1, std::memory_order_acq_rel);
}

base::Bytes seal_subprotocol(const PeerSendPath& path, uint16_t subprotocol, const base::Bytes& payload) {
  auto builder = ThreadLocalPool::get(path.session->builder_pool());
  const uint64_t seq = take_sequence(*path.session, subprotocol);
  const base::Bytes events[1] = {payload};
  return builder.build_subprotocol(subprotocol, seq, events, kSubprotocolFrameFlags, subprotocol);
}

void touch_session(ZavSession& session) {
  session.last_seen_ns.store(base::current_timestamp(), std::memory_order_relaxed);
}

rt::Task<SendResult> send_datagram_within(std::shared_ptr<ZavSocket> socket, base::Bytes datagram,
                                          base::SocketAddr destination, base::Duration deadline) {
  auto sent = co_await rt::timeout(deadline, hold_and_send(std::move(socket), std::move(datagram), destination));
  if (!sent) {
    co_return base::fail(bus::AdapterError::connection(fmt::format(
        "send to {} exceeded the {} datagram deadline", destination.to_string(), base::duration_debug(deadline))));
  }
  if (!*sent) co_return base::fail(bus::AdapterError::connection("send failed: " + sent->error().message()));
  co_return SendResult{};
}

}  // namespace

NodeSender NodeSender::of(const ZuraNode& node) { return {node.socket, node.sessions, node.node_id}; }
NodeSender NodeSender::of(const DispatchCtx& ctx) { return {ctx.socket, ctx.sessions, ctx.node_id}; }

std::optional<PeerSendPath> peer_send_path(const NodeSessions& sessions, uint64_t node_id) {
  std::optional<PeerSendPath> out;
  sessions.peers.read(node_id, [&](const PeerInfo& p) { out.emplace(PeerSendPath{p.addr, p.session, node_id, p.direct}); });
  if (out && !out->session) out.reset();
  return out;
}

std::optional<uint64_t> node_for_addr(const NodeSessions& sessions, const base::SocketAddr& addr) {
  return sessions.addr_to_node.get(addr);
}

base::Bytes frame_for_path(const PeerSendPath& path, uint64_t self_node_id, base::Bytes sealed) {
  if (path.direct) return sealed;
  return wrap_routed(RoutedHeader::outgoing(self_node_id, path.node_id), sealed.span());
}

rt::Task<SendResult> send_datagram(std::shared_ptr<ZavSocket> socket, base::Bytes datagram,
                                   base::SocketAddr destination) {
  co_return co_await send_datagram_within(std::move(socket), std::move(datagram), destination,
                                          DATAGRAM_SEND_DEADLINE);
}

rt::Task<SendResult> send_sealed(NodeSender sender, PeerSendPath path, base::Bytes sealed) {
  auto datagram = frame_for_path(path, sender.node_id, std::move(sealed));
  co_return co_await send_datagram(sender.socket, std::move(datagram), path.addr);
}

rt::Task<void> send_sealed_unchecked(NodeSender sender, PeerSendPath path, base::Bytes sealed) {
  auto datagram = frame_for_path(path, sender.node_id, std::move(sealed));
  auto r = co_await sender.socket->send_to(datagram.span(), path.addr);
  (void)r;
}

rt::Task<SendResult> send_subprotocol_to_node(NodeSender sender, uint64_t node_id, uint16_t subprotocol,
                                              base::Bytes payload) {
  if (auto refused = refuse_oversize(payload.size())) co_return base::fail(std::move(*refused));
  auto path = peer_send_path(*sender.sessions, node_id);
  if (!path) co_return base::fail(unknown_peer());
  auto packet = seal_subprotocol(*path, subprotocol, payload);
  auto session = path->session;
  auto r = co_await send_sealed(std::move(sender), std::move(*path), std::move(packet));
  if (!r) co_return r;
  touch_session(*session);
  co_return SendResult{};
}

rt::Task<SendResult> send_subprotocol(NodeSender sender, base::SocketAddr addr, uint16_t subprotocol,
                                      base::Bytes payload) {
  auto node = node_for_addr(*sender.sessions, addr);
  if (!node) co_return base::fail(unknown_peer());
  co_return co_await send_subprotocol_to_node(std::move(sender), *node, subprotocol, std::move(payload));
}

rt::Task<SendResult> send_to_peer(NodeSender sender, base::SocketAddr addr, std::shared_ptr<const bus::Batch> batch) {
  // The whole batch is refused before any of it leaves or takes a number.
  for (const auto& ev : batch->events) {
    if (auto refused = refuse_oversize(ev.raw.size())) co_return base::fail(std::move(*refused));
  }
  auto node = node_for_addr(*sender.sessions, addr);
  if (!node) co_return base::fail(unknown_peer());
  auto found = peer_send_path(*sender.sessions, *node);
  if (!found) co_return base::fail(unknown_peer());
  const PeerSendPath path = std::move(*found);
  const uint64_t stream_id = batch->shard_id;
  const bool reliable = path.session->get_or_create_stream(stream_id)->with_reliability(
      [](ReliabilityMode& m) { return m.is_reliable(); });
  const uint8_t flags = reliable ? FLAG_RELIABLE : 0x00;

  std::vector<base::Bytes> list;
  list.reserve(64);
  size_t size = 0;
  // One packet per call; the builder is borrowed only for the build, never
  // across the send, so no builder is held by a suspended task.
  auto flush = [&]() -> base::Bytes {
    auto builder = ThreadLocalPool::get(path.session->builder_pool());
    auto stream = path.session->get_or_create_stream(stream_id);
    stream->last_activity_ns.store(base::current_timestamp(), std::memory_order_relaxed);
    const uint64_t seq = stream->tx_seq.fetch_add(1, std::memory_order_acq_rel);
    auto packet = builder.build(stream_id, seq, list, flags);
    list.clear();
    size = 0;
    return packet;
  };
  for (const auto& ev : batch->events) {
    const size_t cost = kFrameLenSize + ev.raw.size();
    if (!list.empty() && size + cost > kPacketPayloadLimit) {
      auto r = co_await send_sealed(sender, path, flush());
      if (!r) co_return r;
    }
    list.push_back(ev.raw);
    size += cost;
  }
  if (!list.empty()) {
    auto r = co_await send_sealed(sender, path, flush());
    if (!r) co_return r;
  }
  touch_session(*path.session);
  co_return SendResult{};
}

bool spawn_subprotocol_reply(const NodeSender& sender, uint64_t node_id, uint16_t subprotocol, base::Bytes payload) {
  if (oversize_event(payload.size())) return false;
  auto path = peer_send_path(*sender.sessions, node_id);
  if (!path) return false;
  auto packet = seal_subprotocol(*path, subprotocol, payload);
  auto runtime = rt::Runtime::current();
  if (!runtime) return false;
  rt::spawn(runtime, send_sealed_unchecked(sender, std::move(*path), std::move(packet))).detach();
  return true;
}

}  // namespace zav::zura
