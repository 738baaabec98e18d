// The bodies of the node's background tasks, one function each, with the
// inputs start hands them. Each loop waits on the stop signal beside its
// own timer or input and ends once it finds the flag set.
#pragma once

#include <cstdint>
#include <memory>

#include "base/duration.h"
#include "base/once_cell.h"
#include "base/slot.h"
#include "rt/asio.h"
#include "rt/watch.h"
#include "zura/node/announcements.h"
#include "zura/node/node_types.h"

namespace zav::rt {
class AsyncMutex;
}

namespace zav::zura {

class ZuraNode;
class ZavSocket;
struct DispatchCtx;
struct NodeSessions;
struct NodeRouting;
struct NodeChannels;
struct NodeStreams;
struct NodeFolds;
struct NodeSensing;
struct NodeSubnets;
class ScopedDiscoveryState;
class ScopedMutationPublication;
class NodeOrgRoutingRegistry;
struct RoutingHealth;
class ProximityGraph;

namespace detail {

using SelfWeak = std::shared_ptr<base::OnceCell<std::weak_ptr<ZuraNode>>>;

rt::Task<void> receive_loop(ShutdownSignal stop, std::shared_ptr<ZavSocket> socket,
                            std::shared_ptr<DispatchCtx> ctx);

struct HeartbeatInputs {
  base::Duration interval;
  base::Duration stale_after;    // 3 x session timeout, saturated
  base::Duration forget_after;   // 30 x session timeout, saturated
  base::Duration stream_idle_timeout;
  uint64_t max_streams_per_session = 0;
  base::Duration sensing_max_interval;
  uint32_t sensing_miss_factor = 0;
  bool sensing_enabled = false;
  uint64_t node_id = 0;
  std::shared_ptr<ZavSocket> socket;
  std::shared_ptr<NodeSessions> sessions;
  std::shared_ptr<NodeRouting> routing;
  std::shared_ptr<NodeSensing> sensing;
  std::shared_ptr<NodeSubnets> subnets;
  std::shared_ptr<NodeOrgRoutingRegistry> org_routing;
};
rt::Task<void> heartbeat_loop(ShutdownSignal stop, std::shared_ptr<HeartbeatInputs> in);

rt::Task<void> stream_grant_drainer_loop(ShutdownSignal stop, std::shared_ptr<ZavSocket> socket,
                                         std::shared_ptr<NodeStreams> streams, std::shared_ptr<NodeSessions> sessions,
                                         std::shared_ptr<NodeFolds> folds, uint64_t self_node_id,
                                         bool ack_ranges_enabled);
rt::Task<void> retransmit_loop(ShutdownSignal stop, std::shared_ptr<ZavSocket> socket,
                               std::shared_ptr<NodeStreams> streams, std::shared_ptr<NodeSessions> sessions,
                               std::shared_ptr<NodeFolds> folds, uint64_t self_node_id, bool ack_ranges_enabled);
rt::Task<void> token_sweep_loop(ShutdownSignal stop, base::Duration interval,
                                std::shared_ptr<NodeChannels> channels, std::shared_ptr<NodeSessions> sessions);

rt::Task<void> capability_gc_loop(ShutdownSignal stop, base::Duration interval, base::Duration max_age,
                                  std::shared_ptr<ScopedDiscoveryState> scoped_discovery,
                                  std::shared_ptr<ScopedMutationPublication> scoped_mutations,
                                  std::shared_ptr<ProximityGraph> proximity,
                                  std::shared_ptr<SeenAnnouncements> seen_announcements);
// Both announce with `ttl`; neither holds the node between passes.
rt::Task<void> capability_reannounce_loop(ShutdownSignal stop, base::Duration interval, base::Duration ttl,
                                          SelfWeak self);
rt::Task<void> capability_announce_on_change_loop(ShutdownSignal stop, base::Duration debounce, base::Duration ttl,
                                                  std::shared_ptr<CapabilityChangeSignal> signal, SelfWeak self);
// One-shot tasks, not tracked by the node.
rt::Task<void> deferred_announce_task(ShutdownSignal stop, base::Duration delay, uint64_t seq,
                                      std::weak_ptr<ZuraNode> node);
rt::Task<void> baseline_wake_task(ShutdownSignal stop, std::weak_ptr<ZuraNode> node);
rt::Task<void> fold_generation_gc_loop(ShutdownSignal stop, std::shared_ptr<NodeFolds> folds);

rt::Task<void> exact_expiry_timer(ShutdownSignal stop, std::shared_ptr<ScopedDiscoveryState> scoped_discovery,
                                  std::shared_ptr<ScopedMutationPublication> scoped_mutations);
rt::Task<void> org_routing_supervisor(ShutdownSignal stop, std::shared_ptr<NodeOrgRoutingRegistry> org_routing,
                                      std::shared_ptr<base::Slot<const RoutingHealth>> routing_health,
                                      std::shared_ptr<rt::AsyncMutex> org_routing_lock,
                                      rt::WatchReceiver<uint64_t> mutations,
                                      std::shared_ptr<ScopedDiscoveryState> scoped_discovery);

rt::Task<void> sensing_emitter_loop(ShutdownSignal stop, std::shared_ptr<NodeSensing> sensing,
                                    std::shared_ptr<ZavSocket> socket, std::shared_ptr<NodeSessions> sessions,
                                    uint64_t node_id, uint32_t miss_factor);

// The relayed-to-direct upgrade loop. `running` counts the loops alive.
rt::Task<void> direct_upgrade_loop(ShutdownSignal stop, std::weak_ptr<ZuraNode> node, SharedCounter running);

}  // namespace detail
}  // namespace zav::zura
