// NodeRpc: the node's RPC state: inbound handler registrations by channel,
// the caller's pending table, reply subscriptions, locally served services
// and the route cache, metrics, the call observer, the cancel tokens and the
// corrective-announcement budget.
//
// Safe for concurrent use. Every table is a sharded map touched one shard
// at a time; no lock is held across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/clock.h"
#include "base/sharded_map.h"
#include "rt/watch.h"
#include "zura/channel/channel_name.h"
#include "zura/node/node_types.h"
#include "zura/rpc/inbound_event.h"
#include "zura/rpc/reply_subscriptions.h"

namespace zav::rt {
class AsyncMutex;
class Runtime;
}

namespace zav::zura {

class RpcClientPending;
class RpcMetricsRegistry;
class RpcObserverSlot;
class CancelRegistry;
class RpcNodePort;

using RpcInboundHandler = std::function<void(const RpcInboundEvent&)>;

struct RpcInboundRegistration {
  // The full hash of the channel: registrations are listed by its low 16
  // bits, which other channels share.
  uint64_t channel_hash = 0;
  // The route word its frames carry; the channel hash for every RPC channel.
  uint64_t route = 0;
  uint64_t registration_id = 0;
  std::shared_ptr<const RpcInboundHandler> handler;
};

// In which announcement plane a served service is advertised.
enum class LocalServiceScope : uint8_t { Public = 0, OwnerScoped = 1, Granted = 2 };

struct LocalServiceEntry {
  uint64_t registration_id = 0;
  LocalServiceScope scope = LocalServiceScope::Public;
};

// The services this node serves, by exact name, with their announcement
// scope. Every change that the announcements must reflect bumps the change
// signal after the shard lock is released; `retraction_epoch` moves when a
// service leaves a scope it may already have been announced in. Safe for
// concurrent use.
class LocalServiceRegistry {
 public:
  LocalServiceRegistry();

  void insert(std::string name, uint64_t registration_id, LocalServiceScope scope);
  // Removes the entry only while it still belongs to `registration_id`.
  void remove_if(std::string_view name, uint64_t registration_id);
  [[nodiscard]] bool is_private(std::string_view name) const;
  [[nodiscard]] std::optional<LocalServiceEntry> get(std::string_view name) const;

  [[nodiscard]] std::vector<std::string> public_snapshot() const { return snapshot(LocalServiceScope::Public); }
  [[nodiscard]] std::vector<std::string> owner_scoped_snapshot() const {
    return snapshot(LocalServiceScope::OwnerScoped);
  }
  [[nodiscard]] std::vector<std::string> granted_snapshot() const { return snapshot(LocalServiceScope::Granted); }
  // Every served name, whatever its scope.
  [[nodiscard]] std::vector<std::string> all_names() const;

  [[nodiscard]] uint64_t retraction_epoch() const { return retraction_epoch_.load(std::memory_order_acquire); }
  [[nodiscard]] rt::WatchReceiver<uint64_t> changes() const { return tx_.subscribe(); }
  // Also raised on every change: the node's capability-change signal,
  // which its announce-on-change loop waits on. Set once, before sharing.
  void set_change_hook(std::function<void()> hook) { hook_ = std::move(hook); }
  [[nodiscard]] uint64_t change_count() const;
  [[nodiscard]] size_t size() const { return services_.size(); }

 private:
  [[nodiscard]] std::vector<std::string> snapshot(LocalServiceScope scope) const;
  void signal_change();

  base::ShardedMap<std::string, LocalServiceEntry> services_;
  std::atomic<uint64_t> retraction_epoch_{0};
  mutable std::mutex tx_mu_;
  rt::WatchSender<uint64_t> tx_;
  uint64_t changes_ = 0;  // under tx_mu_
  std::function<void()> hook_;
};

// The request and reply channels of one service as this node calls it.
// Immutable; shared by the route cache and the calls.
struct RpcRoute {
  ChannelName request_channel;
  ChannelName reply_channel;
  uint64_t request_hash = 0;
  uint64_t request_stream_id = 0;
  uint64_t reply_hash = 0;
  // The request channel's name, shared with the call's cancel publisher.
  std::shared_ptr<const std::string> request_channel_text;
};

// What the node keeps of a confirmed reply subscription beside its service
// name (the `state` of the core's record).
struct ReplySubscriptionState {
  uint64_t peer_generation = 0;
  // Stamp of the last call that used it, for eviction at the cap.
  std::atomic<uint64_t> last_used{0};
};

// One reply-channel subscription attempt at a time per (target, service):
// calls that find none cached wait for the attempt in progress instead of
// each asking the target, whose refusals of a caller it does not know yet
// are counted and soon throttled. An entry lives while a call holds or
// waits for it.
struct ReplySubscribeGates {
  std::mutex mu;
  absl::flat_hash_map<ReplySubscriptionKey, std::shared_ptr<rt::AsyncMutex>> gates;  // under mu
};

struct CorrectiveAnnounceBudget {
  std::mutex mu;
  base::MonoTime window_start = base::mono_now();  // under mu
  uint32_t count = 0;                              // under mu
};

// A unary call waiting for its answer that a cancel of its token must cut
// short at once: its wait is one receive, not a race beside the token.
class CancellableWait {
 public:
  virtual ~CancellableWait() = default;
  virtual void cancelled() = 0;
};

// The unary calls waiting under each cancel token (never 0). A call adds
// itself before it looks at the token's cancelled mark and removes itself
// when its wait ends; a cancel marks the token in the registry first and
// then tells every call listed, so none misses it. Safe for concurrent use.
class CancellableWaits {
 public:
  void add(uint64_t token, const std::shared_ptr<CancellableWait>& wait);
  void remove(uint64_t token, const CancellableWait* wait);
  // Tells every call waiting under `token`, outside the lock.
  void cancel(uint64_t token);

 private:
  std::mutex mu_;
  absl::flat_hash_map<uint64_t, std::vector<std::weak_ptr<CancellableWait>>> waits_;  // under mu_
};

struct NodeRpc {
  NodeIdMap<std::vector<RpcInboundRegistration>> rpc_inbound;  // keyed by channel hash (u16)
  SharedCounter registration_counter = make_counter();
  std::shared_ptr<RpcClientPending> rpc_pending;
  SharedCounter target_cursor = make_counter();
  // Keyed by (target, XXH3-64 of the service name); the record's name is the
  // service name.
  ReplySubscriptionMap reply_subscriptions;
  std::atomic<uint64_t> reply_use_clock{0};
  ReplySubscribeGates reply_subscribe_gates;
  std::shared_ptr<LocalServiceRegistry> local_services = std::make_shared<LocalServiceRegistry>();
  std::shared_ptr<RpcMetricsRegistry> rpc_metrics;
  base::ShardedMap<std::string, std::shared_ptr<const RpcRoute>> rpc_routes;
  std::shared_ptr<RpcObserverSlot> rpc_observer;
  std::shared_ptr<CancelRegistry> cancel_registry;
  CancellableWaits cancellable_waits;
  // The node's one port (it holds the node weakly), made on first use.
  std::once_flag port_once;
  std::shared_ptr<RpcNodePort> port;
  NodeIdSet corrective_announce_claims;
  CorrectiveAnnounceBudget corrective_announce_budget;
  // The runtime the node was built on; what its RPC control frames are
  // spawned on when the releasing thread runs none.
  std::weak_ptr<rt::Runtime> runtime;
};

}  // namespace zav::zura
