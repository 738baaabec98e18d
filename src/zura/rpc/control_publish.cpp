#include "zura/rpc/control_publish.h"

#include <mutex>

#include "rt/runtime.h"
#include "rt/task.h"
#include "zura/channel/channel_id.h"
#include "zura/rpc/credit_wait.h"
#include "zura/rpc/rpc_frame.h"

namespace zav::zura {

namespace {

// Held weakly: remembering a runtime must not keep it running once its
// owner lets it go.
struct RememberedRuntime {
  std::mutex mu;
  std::weak_ptr<rt::Runtime> runtime;  // under mu
};

RememberedRuntime& remembered() {
  static auto* slot = new RememberedRuntime();  // never destroyed: used from any thread at exit
  return *slot;
}

std::shared_ptr<rt::Runtime> publish_runtime(const RpcNodePort& node) {
  if (auto current = rt::Runtime::current()) return current;
  if (auto own = node.runtime()) return own;
  return cancel_publish_runtime();
}

rt::Task<void> cancel_task(std::shared_ptr<RpcNodePort> node, uint64_t target, ChannelId channel, uint64_t origin,
                           uint64_t call_id) {
  base::Bytes frame = build_cancel_frame(origin, call_id, channel.hash());
  // Dropped on failure: the server's call then runs to its end.
  (void)co_await publish_to_peer_awaiting_credit(std::move(node), target, std::move(channel), std::move(frame),
                                                 kRpcCreditWaitLimit);
}

rt::Task<void> grant_task(std::shared_ptr<RpcNodePort> node, uint64_t server, uint64_t route, uint64_t stream_id,
                          uint64_t origin, uint64_t call_id, uint32_t credits) {
  base::Bytes frame = build_stream_grant_frame(origin, call_id, route, credits);
  // Dropped on failure: the credits are lost for the server, whose stream
  // then stalls; so a momentary lack of credit is waited out.
  (void)co_await publish_to_peer_on_stream_awaiting_credit(std::move(node), server, route, stream_id,
                                                           std::move(frame), kRpcCreditWaitLimit);
}

}  // namespace

void remember_cancel_publish_runtime() {
  auto current = rt::Runtime::current();
  if (!current) return;
  auto& slot = remembered();
  std::lock_guard lock(slot.mu);
  if (slot.runtime.expired()) slot.runtime = current;
}

std::shared_ptr<rt::Runtime> cancel_publish_runtime() {
  auto& slot = remembered();
  std::lock_guard lock(slot.mu);
  return slot.runtime.lock();
}

bool spawn_cancel_publish(std::shared_ptr<RpcNodePort> node, uint64_t target,
                          std::shared_ptr<const std::string> request_channel, uint64_t origin, uint64_t call_id) {
  if (!node || !request_channel) return false;
  auto name = ChannelName::create(*request_channel);
  if (!name) return false;  // no such channel: nothing could carry it
  auto runtime = publish_runtime(*node);
  if (!runtime) return false;
  // A runtime that is stopping refuses the task and drops it unstarted.
  rt::spawn(runtime, cancel_task(std::move(node), target, ChannelId(std::move(*name)), origin, call_id)).detach();
  return true;
}

bool spawn_grant_publish(std::shared_ptr<RpcNodePort> node, uint64_t server_node_id, uint64_t route,
                         uint64_t stream_id, uint64_t caller_origin, uint64_t call_id, uint32_t credits) {
  if (!node) return false;
  auto runtime = publish_runtime(*node);
  if (!runtime) return false;
  rt::spawn(runtime, grant_task(std::move(node), server_node_id, route, stream_id, caller_origin, call_id, credits))
      .detach();
  return true;
}

void PeerCallControl::publish_cancel() {
  (void)spawn_cancel_publish(node_, call_.target, call_.request_channel, call_.origin, call_.call_id);
}

void PeerCallControl::publish_grant(uint32_t credits) {
  (void)spawn_grant_publish(node_, call_.target, call_.route, call_.stream_id, call_.origin, call_.call_id, credits);
}

}  // namespace zav::zura
