// NodeRpc: the node's RPC state: inbound handler registrations by channel,
// the caller's pending table, reply subscriptions, locally served services
// and their routes, metrics, the call observer, cancelled call ids and the
// corrective-announcement budget.
//
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/sharded_map.h"
#include "zura/node/discovery_change_signal.h"
#include "zura/node/node_types.h"
#include "zura/rpc/inbound_event.h"

namespace zav::zura {

class RpcClientPending;
class RpcMetricsRegistry;
class RpcObserverSlot;
class CancelRegistry;

using RpcInboundHandler = std::function<void(const RpcInboundEvent&)>;

struct RpcInboundRegistration {
  // The full hash of the channel: registrations are listed by its low 16
  // bits, which other channels share.
  uint64_t channel_hash = 0;
  uint64_t route = 0;
  uint64_t registration_id = 0;
  std::shared_ptr<const RpcInboundHandler> handler;
};

// A reply channel this node subscribed at a provider.
struct ReplySubscription {
  uint64_t marker = 0;  // which call recorded it
  uint64_t failure_generation = 0;
};

// Who may see a served service in announcements: everyone, only the
// owner organisation, or only grantees.
enum class ServiceVisibility : uint8_t { Public = 0, OwnerScoped = 1, Granted = 2 };

// How a locally served service is reached.
struct RpcRoute {
  std::string service;
  uint64_t route = 0;
  uint64_t channel_hash = 0;
  ServiceVisibility visibility = ServiceVisibility::Public;
};

// The services this node serves, by name. Every insertion and removal
// raises `generation` and bumps the node's capability change signal, which
// tells the announcement code that what the node offers has changed. Safe
// for concurrent use.
class LocalServiceRegistry {
 public:
  LocalServiceRegistry() : signal_(std::make_shared<CapabilityChangeSignal>()) {}
  explicit LocalServiceRegistry(std::shared_ptr<CapabilityChangeSignal> signal) : signal_(std::move(signal)) {}

  void insert(const std::string& name, std::shared_ptr<const RpcRoute> route) {
    services_.insert_or_assign(name, std::move(route));
    changed();
  }
  bool remove(const std::string& name) {
    const bool removed = services_.remove(name).has_value();
    if (removed) changed();
    return removed;
  }
  // Removes the entry only while it is still `owner`'s registration.
  bool remove_if(const std::string& name, const RpcRoute* owner) {
    const bool removed = services_.remove_if(name, [owner](const std::shared_ptr<const RpcRoute>& r) {
      return r.get() == owner;
    }).has_value();
    if (removed) changed();
    return removed;
  }
  [[nodiscard]] std::shared_ptr<const RpcRoute> get(const std::string& name) const {
    return services_.get(name).value_or(nullptr);
  }
  [[nodiscard]] size_t size() const { return services_.size(); }
  [[nodiscard]] uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // The names of the services of one visibility, in the map's order.
  [[nodiscard]] std::vector<std::string> snapshot(ServiceVisibility v) const {
    std::vector<std::string> out;
    services_.for_each([&](const std::string& name, const std::shared_ptr<const RpcRoute>& r) {
      if ((r ? r->visibility : ServiceVisibility::Public) == v) out.push_back(name);
    });
    return out;
  }
  [[nodiscard]] std::vector<std::string> public_snapshot() const { return snapshot(ServiceVisibility::Public); }
  [[nodiscard]] std::vector<std::string> owner_scoped_snapshot() const {
    return snapshot(ServiceVisibility::OwnerScoped);
  }
  [[nodiscard]] std::vector<std::string> granted_snapshot() const { return snapshot(ServiceVisibility::Granted); }
  [[nodiscard]] const std::shared_ptr<CapabilityChangeSignal>& change_signal() const { return signal_; }

 private:
  void changed() {
    generation_.fetch_add(1, std::memory_order_acq_rel);
    signal_->bump();
  }
  base::ShardedMap<std::string, std::shared_ptr<const RpcRoute>> services_;
  std::atomic<uint64_t> generation_{0};
  std::shared_ptr<CapabilityChangeSignal> signal_;
};

struct CorrectiveAnnounceBudget {
  std::mutex mu;
  base::MonoTime window_start = base::mono_now();  // under mu
  uint32_t count = 0;                              // under mu
};

struct NodeRpc {
  NodeIdMap<std::vector<RpcInboundRegistration>> rpc_inbound;  // keyed by channel hash (u16)
  SharedCounter registration_counter = make_counter();
  std::shared_ptr<RpcClientPending> rpc_pending;
  SharedCounter target_cursor = make_counter();
  base::ShardedMap<std::pair<uint64_t, uint64_t>, ReplySubscription> reply_subscriptions;
  std::shared_ptr<LocalServiceRegistry> local_services = std::make_shared<LocalServiceRegistry>();
  std::shared_ptr<RpcMetricsRegistry> rpc_metrics;
  base::ShardedMap<std::string, std::shared_ptr<const RpcRoute>> rpc_routes;
  std::shared_ptr<RpcObserverSlot> rpc_observer;
  std::shared_ptr<CancelRegistry> cancel_registry;
  NodeIdSet corrective_announce_claims;
  CorrectiveAnnounceBudget corrective_announce_budget;
};

}  // namespace zav::zura
