#include "zura/rpc/response_routing.h"

#include <fmt/format.h>

#include "rt/time.h"
#include "zura/channel/channel_name.h"
#include "zura/rpc/credit_wait.h"
#include "zura/rpc/preflight.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {

std::string reply_channel_name(std::string_view service, uint64_t origin) {
  return fmt::format("{}.replies.{:016x}", service, origin);
}

std::optional<CachedReplyChannel> make_reply_channel(std::string_view service, uint64_t origin) {
  auto name = ChannelName::create(reply_channel_name(service, origin));
  if (!name) return std::nullopt;
  const uint64_t hash = channel_hash(name->as_str());
  return CachedReplyChannel{std::make_shared<const std::string>(name->to_string()), hash,
                            hash | kDirectReplyStreamBit};
}

std::pair<ResponseJobSender, ResponseJobReceiver> make_response_job_queue() {
  return rt::mpsc::bounded<RpcResponseJob>(kResponseJobQueueCapacity);
}

void cache_authenticated_response_destination(const RpcNodePort& node, ReplyDestinationCache& cache,
                                              const RpcInboundEvent& event) {
  const auto header = RpcFrameHeader::parse(event.frame.span());
  if (!header || header->kind != RPC_KIND_REQUEST || event.sender_node_id == 0) return;
  const auto entity = node.peer_entity(event.sender_node_id);
  if (!entity) return;
  const uint64_t origin = entity->origin_hash();
  // A relayed request names an originator other than the delivering peer:
  // that peer is no destination for its answer.
  if (origin != event.sender_origin) return;
  cache.insert(RpcCallKey{event.sender_node_id, origin, header->call_id}, event.sender_node_id);
}

rt::Task<base::Result<void, bus::AdapterError>> publish_response_to_caller(
    std::optional<uint64_t> direct_destination, std::shared_ptr<RpcNodePort> node,
    std::shared_ptr<const std::string> reply_channel, base::Bytes frame, uint64_t reply_origin,
    uint64_t channel_hash, uint64_t stream_id, bool direct_only, base::Duration credit_limit) {
  using Out = base::Result<void, bus::AdapterError>;
  base::Bytes routed = insert_rpc_route(frame, channel_hash);
  std::optional<uint64_t> destination = direct_destination;
  if (!destination && !direct_only) destination = node->node_for_origin(reply_origin);
  if (destination) {
    auto sent = co_await try_publish_to_peer_awaiting_credit(node, *destination, channel_hash, stream_id, routed, true,
                                                             credit_limit);
    if (!sent) co_return base::fail(std::move(sent.error()));
    if (*sent == DirectSendOutcome::Delivered || direct_only) co_return Out{};
  }
  if (direct_only || !reply_channel) co_return Out{};
  auto name = ChannelName::create(*reply_channel);
  if (!name) co_return Out{};  // never cached or built invalid
  auto published = co_await node->publish(ChannelId(std::move(*name)), std::move(routed));
  if (!published) co_return base::fail(std::move(published.error()));
  co_return Out{};
}

rt::Task<void> run_response_pump(std::shared_ptr<RpcNodePort> node, ResponseJobReceiver jobs, bool direct_only,
                                 std::shared_ptr<std::atomic<uint64_t>> undelivered) {
  while (auto job = co_await jobs.recv()) {
    // An answer that could not go out, not even after waiting for credit,
    // is counted; the pump goes on.
    auto sent = co_await publish_response_to_caller(job->direct_destination, node, std::move(job->reply_channel),
                                                    std::move(job->frame), job->reply_origin, job->channel_hash,
                                                    job->stream_id, direct_only);
    if (!sent && undelivered) undelivered->fetch_add(1, std::memory_order_relaxed);
  }
}

UnaryResponsePublisher::UnaryResponsePublisher(std::shared_ptr<RpcNodePort> node, std::string service,
                                               std::shared_ptr<ReplyDestinationCache> destinations,
                                               std::shared_ptr<ReplyChannelCache> channels,
                                               ResponseJobSender jobs, base::Duration room_wait)
    : node_(std::move(node)),
      service_(std::make_shared<const std::string>(std::move(service))),
      destinations_(std::move(destinations)),
      channels_(std::move(channels)),
      jobs_(std::move(jobs)),
      room_wait_(room_wait),
      dropped_(std::make_shared<std::atomic<uint64_t>>(0)) {}

namespace {

rt::Task<void> queue_response(ResponseJobSender jobs, RpcResponseJob job, base::Duration room_wait,
                              std::shared_ptr<std::atomic<uint64_t>> dropped) {
  auto queued = co_await rt::timeout(room_wait, jobs.send(std::move(job)));
  if (!queued || !*queued) dropped->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

rt::Task<void> UnaryResponsePublisher::publish(RpcCallKey call, RpcResponsePayload response) {
  // Taken out in every case, so a call that cannot be answered leaves no
  // entry behind to wait for eviction.
  const std::optional<uint64_t> destination = destinations_->remove(call);
  std::optional<CachedReplyChannel> channel = channels_->get(call.origin);
  if (!channel) {
    channel = make_reply_channel(*service_, call.origin);
    if (!channel) {
      dropped_->fetch_add(1, std::memory_order_relaxed);
      co_return;
    }
    channels_->insert(call.origin, *channel);
  }
  const uint64_t self_origin = node_->identity_origin_hash();
  if (destination) {
    // The caller's own session usually has the credit: the answer leaves
    // from here, on the handler's thread, as the pump would send it. Only
    // an answer that must wait for credit or take another way goes to the
    // pump.
    const base::Bytes routed = build_routed_response_frame(self_origin, call.call_id, channel->hash, response);
    auto now = node_->try_publish_to_peer_now(*destination, channel->hash, channel->stream_id, routed, true);
    if (now && *now && **now == DirectSendOutcome::Delivered) co_return;
    if (now && !*now) {
      dropped_->fetch_add(1, std::memory_order_relaxed);
      co_return;
    }
  }
  RpcResponseJob job{destination,
                     channel->name,
                     build_response_frame(self_origin, call.call_id, response),
                     call.origin,
                     call.call_id,
                     channel->hash,
                     channel->stream_id};
  // Members are copied into the frame: the publisher may go while the
  // response still waits for room.
  co_await queue_response(jobs_, std::move(job), room_wait_, dropped_);
}

uint64_t refusal_reply_origin(const RpcNodePort& node, uint64_t sender_node_id, uint64_t fallback_origin) {
  if (auto entity = node.peer_entity(sender_node_id)) return entity->origin_hash();
  return fallback_origin;
}

bool emit_admission_denial(const RpcNodePort& node, const ResponseJobSender& jobs, std::string_view service,
                           uint64_t fallback_origin, uint64_t call_id, uint64_t sender_node_id,
                           CoarseAdmissionReason reason) {
  const uint64_t origin = refusal_reply_origin(node, sender_node_id, fallback_origin);
  auto channel = make_reply_channel(service, origin);
  if (!channel) return false;
  RpcResponseJob job{sender_node_id,
                     channel->name,
                     build_response_frame(node.identity_origin_hash(), call_id, admission_denial_payload(reason)),
                     origin,
                     call_id,
                     channel->hash,
                     channel->stream_id};
  return jobs.try_send(std::move(job)).has_value();
}

rt::Task<void> emit_capability_denial(std::shared_ptr<RpcNodePort> node, std::string service,
                                      uint64_t fallback_origin, uint64_t call_id, uint64_t sender_node_id) {
  const uint64_t origin = refusal_reply_origin(*node, sender_node_id, fallback_origin);
  auto channel = make_reply_channel(service, origin);
  if (!channel) co_return;
  base::Bytes frame = build_response_frame(node->identity_origin_hash(), call_id, capability_denial_payload(service));
  // Delivery failures are the caller's loss; the worker goes on.
  (void)co_await publish_response_to_caller(sender_node_id, node, channel->name, std::move(frame), origin,
                                            channel->hash, channel->stream_id, true);
}

}  // namespace zav::zura
