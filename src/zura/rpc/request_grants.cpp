#include "zura/rpc/request_grants.h"

#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "rt/task.h"
#include "zura/rpc/detail/stream_call.h"
#include "zura/rpc/response_routing.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {

RequestGrantEmitter build_request_grant_emitter(std::shared_ptr<RpcNodePort> node, std::string service,
                                                uint64_t own_origin, const rt::Executor& executor) {
  auto [sender, receiver] = rt::mpsc::unbounded<RequestGrantItem>();
  rt::spawn(executor, run_request_grant_task(std::move(node), std::move(service), own_origin, std::move(receiver)))
      .detach();
  // Copies of the emitter share this one sender: the queue closes with the
  // last copy.
  auto shared = std::make_shared<rt::mpsc::UnboundedSender<RequestGrantItem>>(std::move(sender));
  return [shared](const RequestGrantItem& item) {
    (void)shared->send(item);  // the task is gone: the credits are dropped
  };
}

rt::Task<void> run_request_grant_task(std::shared_ptr<RpcNodePort> node, std::string service, uint64_t own_origin,
                                      rt::mpsc::Receiver<RequestGrantItem> items) {
  absl::flat_hash_map<RpcCallKey, uint32_t> batch;
  auto add = [&](const RequestGrantItem& item) {
    uint32_t& sum = batch[RpcCallKey{item.sender_node_id, item.caller_origin, item.call_id}];
    sum = item.credits > UINT32_MAX - sum ? UINT32_MAX : sum + item.credits;
  };
  for (;;) {
    auto first = co_await items.recv();
    if (!first) co_return;
    batch.clear();
    add(*first);
    for (;;) {
      auto more = items.try_recv();
      if (!more) break;
      add(*more);
    }
    for (const auto& [key, credits] : batch) {
      if (credits == 0) continue;  // a REQUEST_GRANT of 0 is never accepted
      auto channel = make_reply_channel(service, key.origin);
      if (!channel) continue;
      std::optional<uint64_t> direct;
      if (key.sender_node_id != 0) direct = key.sender_node_id;
      // A failed send loses these credits for the caller; the task goes on.
      (void)co_await publish_response_to_caller(direct, node, channel->name,
                                                build_request_grant_frame(own_origin, key.call_id, credits),
                                                key.origin, channel->hash, channel->stream_id, false);
    }
  }
}

void add_request_grant_credits(rt::Semaphore& window, uint32_t credits) {
  if (credits == 0) return;
  const size_t available = window.available_permits();
  if (available >= kMaxRequestWindowCredits) return;
  window.add_permits(std::min<size_t>(credits, kMaxRequestWindowCredits - available));
}

rt::Task<void> run_request_grant_intake(rt::mpsc::Receiver<uint32_t> credits, std::shared_ptr<rt::Semaphore> window) {
  for (;;) {
    auto grant = co_await credits.recv();
    if (!grant) break;
    add_request_grant_credits(*window, *grant);
  }
  // No grant can come any more: a send waiting for credit would wait
  // forever.
  window->close();
}

bool reject_relayed_flow_controlled_request(const RpcNodePort& node, ServiceMetricsAtomic* metrics,
                                            const RpcInboundEvent& event, const RelayedRefusalReply* reply) {
  const auto& frame = event.frame;
  if (frame.size() < kRpcPrefixSize || frame.data()[rpc_offset::kKind] != RPC_KIND_REQUEST) return false;
  auto request = RpcRequestPayload::decode(frame.slice(kRpcPrefixSize));
  if (!request) return false;  // answered as malformed by the fold
  if (!parse_request_window_initial(request->headers)) return false;
  if (auto entity = node.peer_entity(event.sender_node_id)) {
    if (event.sender_node_id == 0 || event.sender_origin == entity->origin_hash()) return false;
  } else if (event.sender_node_id == 0) {
    return false;
  }
  if (metrics) metrics->relayed_window_refused_total.fetch_add(1, std::memory_order_relaxed);
  if (reply && reply->publisher) {
    const auto header = RpcFrameHeader::parse(frame.span());
    detail::spawn_answer(reply->executor, reply->publisher,
                         RpcCallKey{event.sender_node_id, header->origin, header->call_id},
                         detail::refusal(RpcStatus::Internal(), std::string(kRelayedWindowRefusalText),
                                         reply->end_header));
  }
  return true;
}

}  // namespace zav::zura
