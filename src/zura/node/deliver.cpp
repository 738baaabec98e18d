#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "zura/node/deliver_now.h"
#include "zura/node/publish_detail.h"
#include "zura/node/routing.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"
#include "zura/transport/routed_header.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"
#include "zura/transport/session.h"
#include "zura/transport/thread_local_pool.h"
#include "zura/transport/zav_header.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {

namespace {

constexpr uint32_t kPublishWindowBytes = 65536;
constexpr uint8_t kPublishStreamWeight = 1;
constexpr uint16_t kDataSubprotocol = 0;

bus::AdapterError stream_error(const char* what, uint64_t stream_id) {
  return bus::AdapterError::connection(fmt::format("publish: stream {:#x} {}", stream_id, what));
}

// Where the packet leaves for, and in what framing. A next hop other than
// the peer itself knows nothing of our session with it and forwards only
// what carries a routed header, so such a hop always gets one.
std::pair<base::SocketAddr, base::Bytes> framed_for_route(const PublishContext& ctx, const PeerSendPath& path,
                                                          base::Bytes sealed) {
  std::optional<base::SocketAddr> hop;
  if (ctx.routing && ctx.routing->router) hop = ctx.routing->router->routing_table()->lookup(path.node_id);
  if (!hop || *hop == path.addr) return {path.addr, frame_for_path(path, ctx.node_id, std::move(sealed))};
  return {*hop, wrap_routed(RoutedHeader::outgoing(ctx.node_id, path.node_id), sealed.span())};
}

}  // namespace

namespace {

// One delivery sealed and framed, its credit taken and held by `credit`
// until the datagram is out.
struct SealedDelivery {
  std::shared_ptr<ZavSession> session;
  TxCredit credit;
  base::SocketAddr destination;
  base::Bytes datagram;
};

base::Result<SealedDelivery, TryPublishError> seal_for_peer(const PublishContext& ctx, uint64_t node,
                                                            uint64_t channel_hash, uint64_t stream_id,
                                                            std::span<const base::Bytes> payloads, uint32_t cost,
                                                            Reliability reliability) {
  auto found = peer_send_path(*ctx.sessions, node);
  if (!found) return base::fail(TryPublishError{NoSession{}});
  const PeerSendPath path = std::move(*found);
  const std::shared_ptr<ZavSession>& session = path.session;

  const bool reliable = reliability == Reliability::Reliable;
  (void)session->open_stream_full(stream_id, reliable, kPublishStreamWeight, kPublishWindowBytes);

  auto credit = ZavSession::try_acquire_tx_credit_inner(session, stream_id, std::nullopt, cost);
  if (!credit) {
    const char* what = credit.error() == TxCreditError::NoCredit ? "backpressured" : "closed";
    return base::fail(TryPublishError{stream_error(what, stream_id)});
  }

  base::Bytes sealed;
  {
    // Borrowed for the build only: no builder is held by a suspended task.
    auto builder = ThreadLocalPool::get(session->builder_pool());
    builder->set_channel_hint(static_cast<uint16_t>(channel_hash & 0xFFFF));
    builder->set_origin_hash(ctx.origin_hash);
    sealed = builder.build_subprotocol(stream_id, credit->sequence, payloads,
                                       reliable ? FLAG_RELIABLE : uint8_t{0x00}, kDataSubprotocol);
    // The pool keeps the builder's fields; the next borrower must not send
    // under this channel's hint.
    builder->set_channel_hint(0);
  }
  auto [destination, datagram] = framed_for_route(ctx, path, std::move(sealed));
  return SealedDelivery{path.session, std::move(*credit), destination, std::move(datagram)};
}

base::Result<void, TryPublishError> send_failed(const std::error_code& ec) {
  return base::fail(TryPublishError{bus::AdapterError::connection("publish send failed: " + ec.message())});
}

void mark_sent(SealedDelivery& d) {
  d.credit.guard.disarm();
  d.session->last_seen_ns.store(base::current_timestamp(), std::memory_order_relaxed);
}

// A sealed datagram the socket could not take at once: it already holds
// its sequence number, so it leaves as it is once the socket has room.
rt::Task<void> send_when_writable(std::shared_ptr<ZavSocket> socket, SealedDelivery d) {
  auto sent = co_await socket->send_to(d.datagram.span(), d.destination);
  if (sent) mark_sent(d);
}

}  // namespace

rt::Task<base::Result<void, TryPublishError>> try_publish_to_peer_with(
    PublishContext ctx, uint64_t node, uint64_t channel_hash, uint64_t stream_id,
    std::shared_ptr<const std::vector<base::Bytes>> payloads, Reliability reliability) {
  auto sealed = seal_for_peer(ctx, node, channel_hash, stream_id, *payloads, publish_credit(*payloads), reliability);
  if (!sealed) co_return base::fail(std::move(sealed.error()));
  auto sent = co_await ctx.socket->send_to(sealed->datagram.span(), sealed->destination);
  // The armed reservation gives the credit back as it goes; the sequence
  // number stays spent.
  if (!sent) co_return send_failed(sent.error());
  mark_sent(*sealed);
  co_return base::Result<void, TryPublishError>{};
}

base::Result<void, TryPublishError> try_publish_frame_to_peer_now(const ZuraNode& node, uint64_t peer,
                                                                  uint64_t channel_hash, uint64_t stream_id,
                                                                  const base::Bytes& frame, Reliability reliability) {
  const PublishContext ctx = PublishContext::of(node);
  const std::span<const base::Bytes> payloads(&frame, 1);
  const uint32_t cost = static_cast<uint32_t>(std::min<uint64_t>(68 + 16 + 4 + uint64_t{frame.size()}, UINT32_MAX));
  auto sealed = seal_for_peer(ctx, peer, channel_hash, stream_id, payloads, cost, reliability);
  if (!sealed) return base::fail(std::move(sealed.error()));
  auto sent = ctx.socket->try_send_to(sealed->datagram.span(), sealed->destination);
  if (sent) {
    mark_sent(*sealed);
    return {};
  }
  const int err = sent.error().value();
  if (sent.error().category() == std::system_category() && (err == EAGAIN || err == EWOULDBLOCK)) {
    auto executor = node.executor();
    rt::spawn(executor, send_when_writable(ctx.socket, std::move(*sealed))).detach();
    return {};
  }
  return send_failed(sent.error());
}

rt::Task<base::Result<void, bus::AdapterError>> publish_to_peer_with(
    PublishContext ctx, uint64_t node, uint64_t channel_hash, uint64_t stream_id,
    std::shared_ptr<const std::vector<base::Bytes>> payloads, Reliability reliability) {
  auto r = co_await try_publish_to_peer_with(std::move(ctx), node, channel_hash, stream_id, std::move(payloads),
                                             reliability);
  if (r) co_return base::Result<void, bus::AdapterError>{};
  if (r.error().no_session()) {
    co_return base::fail(bus::AdapterError::connection(fmt::format("publish: no session for subscriber {:#x}", node)));
  }
  co_return base::fail(std::get<bus::AdapterError>(std::move(r.error().cause)));
}

rt::Task<base::Result<void, TryPublishError>> ZuraNode::try_publish_to_peer(uint64_t subscriber, uint64_t channel_hash,
                                                                            uint64_t stream_id,
                                                                            std::vector<base::Bytes> payloads,
                                                                            Reliability reliability) {
  return try_publish_to_peer_with(PublishContext::of(*this), subscriber, channel_hash, stream_id,
                                  std::make_shared<const std::vector<base::Bytes>>(std::move(payloads)), reliability);
}

rt::Task<bus::AdapterResult> ZuraNode::publish_to_peer(uint64_t subscriber, uint64_t channel_hash, uint64_t stream_id,
                                                       std::vector<base::Bytes> payloads, Reliability reliability) {
  return publish_to_peer_with(PublishContext::of(*this), subscriber, channel_hash, stream_id,
                              std::make_shared<const std::vector<base::Bytes>>(std::move(payloads)), reliability);
}

}  // namespace zav::zura
