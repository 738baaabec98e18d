// The caller's reply-channel subscriptions: a confirmed membership of this
// node's reply channel at each target it calls, and the callback that
// hands what arrives there to the pending calls.
#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "base/xxh3.h"
#include "rt/semaphore.h"
#include "rt/time.h"
#include "zura/node/rpc_node.h"
#include "zura/node/rpc_reply.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"
#include "zura/rpc/client_pending.h"

namespace zav::zura {

namespace {

constexpr size_t kReplySubscriptionCap = 1024;
constexpr int kSubscribeAttempts = 3;

std::string reason_debug(const std::optional<AckReason>& r) {
  if (!r) return "None";
  switch (*r) {
    case AckReason::Unauthorized: return "Some(Unauthorized)";
    case AckReason::UnknownChannel: return "Some(UnknownChannel)";
    case AckReason::RateLimited: return "Some(RateLimited)";
    case AckReason::TooManyChannels: return "Some(TooManyChannels)";
  }
  return "None";
}

std::shared_ptr<ReplySubscriptionState> state_of(const ReplySubscription& s) {
  return std::static_pointer_cast<ReplySubscriptionState>(s.state);
}

// A cached subscription that is still good: same service name, and the
// target has not failed (and so maybe forgotten us) since it accepted.
bool usable(NodeRpc& rpc, uint64_t generation_now, const ReplySubscriptionKey& key, std::string_view service) {
  auto entry = rpc.reply_subscriptions.get(key);
  if (!entry || entry->channel_name != service) return false;
  auto st = state_of(*entry);
  if (!st || st->peer_generation != generation_now) {
    rpc.reply_subscriptions.remove_if(key, [&](const ReplySubscription& s) { return s.state == entry->state; });
    return false;
  }
  st->last_used.store(rpc.reply_use_clock.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return true;
}

// Makes room for one entry by dropping the least recently used one; a
// target whose entry goes simply subscribes again on its next call. False
// when nothing could be dropped.
bool evict_least_recent(NodeRpc& rpc) {
  std::optional<ReplySubscriptionKey> oldest;
  uint64_t oldest_use = std::numeric_limits<uint64_t>::max();
  rpc.reply_subscriptions.for_each([&](const ReplySubscriptionKey& k, const ReplySubscription& s) {
    auto st = state_of(s);
    const uint64_t used = st ? st->last_used.load(std::memory_order_relaxed) : 0;
    if (used < oldest_use) {
      oldest_use = used;
      oldest = k;
    }
  });
  return oldest && rpc.reply_subscriptions.remove(*oldest).has_value();
}

bool reply_callback_registered(NodeRpc& rpc, uint64_t reply_hash) {
  auto list = rpc.rpc_inbound.get(reply_hash & 0xFFFF);
  if (!list) return false;
  for (const auto& r : *list) {
    if (r.channel_hash == reply_hash) return true;
  }
  return false;
}

// A call's share of its (target, service) gate; the last share to go
// removes the gate. Shares are made and dropped under the table's lock, so
// the count read there is exact.
class GateShare {
 public:
  GateShare(ReplySubscribeGates& table, const ReplySubscriptionKey& key) : table_(table), key_(key) {
    std::lock_guard lk(table_.mu);
    auto& slot = table_.gates[key_];
    if (!slot) slot = std::make_shared<rt::AsyncMutex>();
    gate_ = slot;
  }
  GateShare(const GateShare&) = delete;
  GateShare& operator=(const GateShare&) = delete;
  ~GateShare() {
    std::lock_guard lk(table_.mu);
    auto it = table_.gates.find(key_);
    const bool last = it != table_.gates.end() && it->second == gate_ && gate_.use_count() == 2;
    gate_.reset();
    if (last) table_.gates.erase(it);
  }
  [[nodiscard]] rt::AsyncMutex& mutex() const { return *gate_; }

 private:
  ReplySubscribeGates& table_;
  ReplySubscriptionKey key_;
  std::shared_ptr<rt::AsyncMutex> gate_;
};

base::Result<void, RpcError> no_route(uint64_t target, std::string reason) {
  return base::fail(RpcError::no_route(target, std::move(reason)));
}

}  // namespace

bool reply_subscription_ready(ZuraNode& node, uint64_t target, std::string_view service) {
  const ReplySubscriptionKey key{target, base::xxh3_64(service)};
  return usable(*node.rpc, node.sessions->peer_failure_generations.current(target), key, service);
}

rt::Task<base::Result<void, RpcError>> ZuraNode::ensure_reply_subscription(std::shared_ptr<ZuraNode> node,
                                                                            uint64_t target, std::string service,
                                                                            ChannelName reply_channel,
                                                                            uint64_t reply_hash) {
  NodeRpc& rpc = *node->rpc;
  const ReplySubscriptionKey key{target, base::xxh3_64(service)};
  auto& generations = node->sessions->peer_failure_generations;
  if (usable(rpc, generations.current(target), key, service)) co_return base::Result<void, RpcError>{};

  // Declared in this order so the lock goes before the share.
  GateShare gate(rpc.reply_subscribe_gates, key);
  rt::MutexGuard held = co_await gate.mutex().lock();
  if (usable(rpc, generations.current(target), key, service)) co_return base::Result<void, RpcError>{};

  if (rpc.reply_subscriptions.size() >= kReplySubscriptionCap && !evict_least_recent(rpc)) {
    co_return no_route(target, fmt::format("reply-subscription registry at cap ({} entries); refusing new "
                                           "(target={:#x}, service={:?}). Caller should reuse an existing "
                                           "target+service pair or shrink the active set.",
                                           kReplySubscriptionCap, target, service));
  }

  std::optional<uint64_t> accepted_generation;
  std::optional<bus::AdapterError> last_error;
  for (int attempt = 0; attempt < kSubscribeAttempts; ++attempt) {
    const uint64_t g0 = generations.current(target);
    auto ack = co_await node->send_membership_request_typed(target, reply_channel, true, std::nullopt, std::nullopt);
    if (ack && ack->accepted) {
      accepted_generation = g0;
      last_error.reset();
      break;
    }
    std::optional<AckReason> reason;
    if (ack) {
      reason = ack->reason;
      last_error = bus::AdapterError::connection("membership request rejected: " + reason_debug(reason));
    } else {
      last_error = std::move(ack.error());
    }
    // Only a target that does not know us yet is worth asking again.
    if (!ack || reason != AckReason::Unauthorized || attempt + 1 >= kSubscribeAttempts) break;
    // The target pins our entity only from a signed announcement of ours:
    // a caller that never announced gets one out before asking again.
    if (node->claim_corrective_announce(target)) {
      auto announced = co_await node->reannounce_for_authorization();
      if (!announced) node->release_corrective_announce(target);
    }
    co_await rt::sleep(base::Duration::from_millis(8 * (attempt + 1)));
  }
  if (last_error) {
    co_return no_route(
        target, fmt::format("reply-channel subscribe rejected by {:#x} ({}). The reply channel is bound to this "
                            "node's announced identity; if this persists, the target has not pinned our EntityId "
                            "(no signature-verified direct capability announcement has been received from us).",
                            target, last_error->to_string()));
  }

  if (!reply_callback_registered(rpc, reply_hash)) {
    auto fold = std::make_shared<RpcClientFold>(rpc.rpc_pending);
    auto mu = std::make_shared<std::mutex>();
    auto callback = std::make_shared<const RpcInboundHandler>([fold, mu](const RpcInboundEvent& event) {
      std::lock_guard lk(*mu);
      fold->apply_inbound(event);
    });
    (void)node->register_rpc_inbound(reply_hash, std::move(callback));
  }

  if (!accepted_generation) {
    co_return no_route(target, fmt::format("reply-channel subscribe to {:#x} completed with no recorded outcome; "
                                           "refusing to cache an unverified subscription. Retry — the next call "
                                           "re-subscribes.",
                                           target));
  }
  auto st = std::make_shared<ReplySubscriptionState>();
  st->peer_generation = *accepted_generation;
  st->last_used.store(rpc.reply_use_clock.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  std::shared_ptr<void> stored = st;
  rpc.reply_subscriptions.insert_or_assign(key, ReplySubscription{service, stored});

  if (generations.current(target) == *accepted_generation) co_return base::Result<void, RpcError>{};
  rpc.reply_subscriptions.remove_if(key, [&](const ReplySubscription& s) { return s.state == stored; });
  co_return no_route(target, fmt::format("session with {:#x} failed while subscribing to the reply channel; the "
                                         "target dropped our roster entry, so the subscribe did not survive. "
                                         "Retry — the next call re-subscribes.",
                                         target));
}

}  // namespace zav::zura
