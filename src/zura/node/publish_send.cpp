#include "zura/node/publish_send.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "zura/node/publish_detail.h"
#include "zura/node/routing.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"
#include "zura/transport/routed_header.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"
#include "zura/transport/thread_local_pool.h"
#include "zura/transport/zav_header.h"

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

base::Result<PreparedDelivery, TryPublishError> prepare_delivery(const PublishContext& ctx, uint64_t node,
                                                                 uint64_t channel_hash, uint64_t stream_id,
                                                                 std::span<const base::Bytes> payloads,
                                                                 Reliability reliability) {
  auto found = peer_send_path(*ctx.sessions, node);
  if (!found) return base::fail(TryPublishError{NoSession{}});
  const PeerSendPath path = std::move(*found);
  const std::shared_ptr<ZavSession>& session = path.session;

  const bool reliable = reliability == Reliability::Reliable;
  (void)session->open_stream_full(stream_id, reliable, kPublishStreamWeight, kPublishWindowBytes);

  auto credit = ZavSession::try_acquire_tx_credit_inner(session, stream_id, std::nullopt, publish_credit(payloads));
  if (!credit) {
    const char* what = credit.error() == TxCreditError::NoCredit ? "backpressured" : "closed";
    return base::fail(TryPublishError{stream_error(what, stream_id)});
  }

  base::Bytes sealed;
  {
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
  return PreparedDelivery{session, destination, std::move(datagram), std::move(*credit)};
}

void delivery_sent(PreparedDelivery& d) {
  d.credit.guard.disarm();
  d.session->last_seen_ns.store(base::current_timestamp(), std::memory_order_relaxed);
}

bus::AdapterError delivery_send_error(const std::error_code& ec) {
  return bus::AdapterError::connection("publish send failed: " + ec.message());
}

bus::AdapterError publish_error(uint64_t node, TryPublishError e) {
  if (e.no_session()) {
    return bus::AdapterError::connection(fmt::format("publish: no session for subscriber {:#x}", node));
  }
  return std::get<bus::AdapterError>(std::move(e.cause));
}

}  // namespace zav::zura
