#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "zura/node/deliver_now.h"
#include "zura/node/event_limit.h"
#include "zura/node/publish_detail.h"
#include "zura/node/publish_send.h"
#include "zura/node/zura_node.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {

namespace {

// A sealed datagram the socket could not take at once: it already holds
// its sequence number, so it leaves as it is once the socket has room.
rt::Task<void> send_when_writable(std::shared_ptr<ZavSocket> socket, PreparedDelivery d) {
  auto sent = co_await socket->send_to(d.datagram.span(), d.destination);
  if (sent) delivery_sent(d);
}

}  // namespace

rt::Task<base::Result<void, TryPublishError>> try_publish_to_peer_with(
    PublishContext ctx, uint64_t node, uint64_t channel_hash, uint64_t stream_id,
    std::shared_ptr<const std::vector<base::Bytes>> payloads, Reliability reliability) {
  if (auto refused = packet_overflow(*payloads)) {
    co_return base::fail(TryPublishError{bus::AdapterError::serialization(std::move(*refused))});
  }
  auto prepared = prepare_delivery(ctx, node, channel_hash, stream_id, *payloads, reliability);
  if (!prepared) co_return base::fail(std::move(prepared.error()));
  auto sent = co_await ctx.socket->send_to(prepared->datagram.span(), prepared->destination);
  // On failure the prepared delivery gives the credit back as it goes; the
  // sequence number stays spent.
  if (!sent) co_return base::fail(TryPublishError{delivery_send_error(sent.error())});
  delivery_sent(*prepared);
  co_return base::Result<void, TryPublishError>{};
}

base::Result<void, TryPublishError> try_publish_frame_to_peer_now(const ZuraNode& node, uint64_t peer,
                                                                  uint64_t channel_hash, uint64_t stream_id,
                                                                  const base::Bytes& frame, Reliability reliability) {
  const PublishContext ctx = PublishContext::of(node);
  const std::span<const base::Bytes> payloads(&frame, 1);
  if (auto refused = packet_overflow(payloads)) {
    return base::fail(TryPublishError{bus::AdapterError::serialization(std::move(*refused))});
  }
  auto prepared = prepare_delivery(ctx, peer, channel_hash, stream_id, payloads, reliability);
  if (!prepared) return base::fail(std::move(prepared.error()));
  auto sent = ctx.socket->try_send_to(prepared->datagram.span(), prepared->destination);
  if (sent) {
    delivery_sent(*prepared);
    return {};
  }
  const int err = sent.error().value();
  if (sent.error().category() == std::system_category() && (err == EAGAIN || err == EWOULDBLOCK)) {
    rt::spawn(node.executor(), send_when_writable(ctx.socket, std::move(*prepared))).detach();
    return {};
  }
  return base::fail(TryPublishError{delivery_send_error(sent.error())});
}

rt::Task<base::Result<void, bus::AdapterError>> publish_to_peer_with(
    PublishContext ctx, uint64_t node, uint64_t channel_hash, uint64_t stream_id,
    std::shared_ptr<const std::vector<base::Bytes>> payloads, Reliability reliability) {
  auto r = co_await try_publish_to_peer_with(std::move(ctx), node, channel_hash, stream_id, std::move(payloads),
                                             reliability);
  if (r) co_return base::Result<void, bus::AdapterError>{};
  co_return base::fail(publish_error(node, std::move(r.error())));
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
