#include "zura/rpc/stream_response_publisher.h"

#include "rt/task.h"
#include "zura/rpc/client_pending.h"
#include "zura/rpc/rpc_frame.h"

namespace zav::zura {

namespace {

rt::Task<bool> send_response(std::shared_ptr<RpcNodePort> node, std::optional<uint64_t> destination,
                             CachedReplyChannel channel, base::Bytes frame, uint64_t origin) {
  auto sent = co_await publish_response_to_caller(destination, std::move(node), channel.name, std::move(frame),
                                                  origin, channel.hash, channel.stream_id, false);
  co_return sent.has_value();
}

rt::Task<void> send_detached(std::shared_ptr<RpcNodePort> node, std::optional<uint64_t> destination,
                             CachedReplyChannel channel, base::Bytes frame, uint64_t origin) {
  // A failed send is the caller's loss alone: its deadline covers it.
  (void)co_await send_response(std::move(node), destination, std::move(channel), std::move(frame), origin);
}

}  // namespace

StreamResponsePublisher::StreamResponsePublisher(std::shared_ptr<RpcNodePort> node, std::string service,
                                                 std::shared_ptr<ReplyDestinationCache> destinations, Mode mode,
                                                 rt::Executor executor)
    : node_(std::move(node)),
      service_(std::make_shared<const std::string>(std::move(service))),
      destinations_(std::move(destinations)),
      mode_(mode),
      executor_(std::move(executor)) {}

std::optional<CachedReplyChannel> StreamResponsePublisher::channel_for(uint64_t origin) const {
  if (auto cached = channels_->get(origin)) return cached;
  auto made = make_reply_channel(*service_, origin);
  if (made) channels_->insert(origin, *made);
  return made;
}

std::optional<bool> StreamResponsePublisher::try_publish_chunk_now(RpcCallKey call,
                                                                   const RpcResponsePayload& response) {
  if (mode_ == Mode::ClientStream || streaming_response_is_terminal(response)) return std::nullopt;
  const std::optional<uint64_t> destination = destinations_->get(call);
  if (!destination) return std::nullopt;
  auto channel = channel_for(call.origin);
  if (!channel) return false;
  const base::Bytes frame = build_routed_response_frame(node_->identity_origin_hash(), call.call_id, channel->hash,
                                                        response, ResponseShape::StreamChunk);
  auto now = node_->try_publish_to_peer_now(*destination, channel->hash, channel->stream_id, frame, true);
  if (!now) return std::nullopt;
  if (!*now) return false;
  if (**now == DirectSendOutcome::Delivered) return true;
  return std::nullopt;  // no session: the task form takes the other ways
}

rt::Task<void> StreamResponsePublisher::publish(RpcCallKey call, RpcResponsePayload response) {
  (void)co_await publish_chunk(call, std::move(response));
}

rt::Task<bool> StreamResponsePublisher::publish_chunk(RpcCallKey call, RpcResponsePayload response) {
  // A client-streaming call answers once; a stream's destination is kept
  // until its terminal response.
  const bool last = mode_ == Mode::ClientStream || streaming_response_is_terminal(response);
  const std::optional<uint64_t> destination = last ? destinations_->remove(call) : destinations_->get(call);
  auto channel = channel_for(call.origin);
  if (!channel) co_return false;
  const auto shape = mode_ == Mode::Stream ? ResponseShape::StreamChunk : ResponseShape::Single;
  base::Bytes frame = build_response_frame(node_->identity_origin_hash(), call.call_id, response, shape);
  if (mode_ == Mode::ClientStream) {
    rt::spawn(executor_, send_detached(node_, destination, std::move(*channel), std::move(frame), call.origin))
        .detach();
    co_return true;
  }
  const bool sent = co_await send_response(node_, destination, std::move(*channel), std::move(frame), call.origin);
  co_return sent;
}

}  // namespace zav::zura
