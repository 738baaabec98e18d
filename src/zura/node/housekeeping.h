// The node's housekeeping floods and failure handling: event pingwaves
// under their rate limiter, route-withdrawal floods, and the handlers the
// failure detector calls when a peer fails or comes back.
//
// Everything here holds counted handles to components, never the node;
// floods run as detached tasks on the calling thread's runtime and end by
// themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/duration.h"
#include "base/socket_addr.h"
#include "rt/task.h"

namespace zav::zura {

class ZavSocket;
class ProximityGraph;
class FailureDetector;
struct NodeSessions;
struct NodeRouting;
struct NodeChannels;
struct NodeFolds;
struct NodeRpc;
struct NodeOrg;
struct NodeSensing;
struct NodeSubnets;
struct NodeTraversal;
struct PeerFailureEvent;

// Shortest spacing between two rounds of one event pingwave flood.
inline constexpr base::Duration kEventPingwaveRoundSpacing = base::Duration::from_millis(50);

// The limiter: floods now (extra_rounds + 1 rounds), defers one single
// round flood to the end of the spacing, or coalesces into the flood
// already deferred. `Duration::never()` turns event pingwaves off.
void spawn_event_pingwave(std::shared_ptr<NodeRouting> routing, base::Duration spacing,
                          std::shared_ptr<ZavSocket> socket, std::shared_ptr<NodeSessions> sessions,
                          uint8_t extra_rounds);
// `rounds` fresh pingwaves, 50 ms apart, each to the path address of every
// peer not partitioned, waiting for each send.
rt::Task<void> flood_event_pingwave_rounds(std::shared_ptr<ProximityGraph> proximity,
                                           std::shared_ptr<ZavSocket> socket,
                                           std::shared_ptr<NodeSessions> sessions, uint8_t rounds);

// Drops the peer's pending subnet challenge and verified subnet context.
void forget_subnet_admission(NodeSubnets& subnets, uint64_t node_id);

// Removes every capability-fold entry the peer published.
void forget_capability_publisher(NodeFolds& folds, uint64_t node_id);

// One more sensing change, waking whoever watches for them.
void bump_sensing_changes(NodeSensing& sensing);

// What a withdrawal flood needs.
struct WithdrawalFloodInputs {
  std::shared_ptr<ZavSocket> socket;
  std::shared_ptr<NodeSessions> sessions;
  std::shared_ptr<NodeRouting> routing;
  uint64_t node_id = 0;  // this node's
};
// Floods the withdrawal of `dest` to every peer but `dest` and `excluded`,
// at most once per second per (dest, excluded).
rt::Task<void> run_route_withdrawal_flood(WithdrawalFloodInputs in, uint64_t dest,
                                          std::optional<uint64_t> excluded);
void spawn_route_withdrawal_flood(WithdrawalFloodInputs in, uint64_t dest);

// Whether `hop`, reached at `hop_addr`, may carry a mended route while
// `failed_addr` is the path that just failed: a different address, mapped
// back to `hop`, and not suspected or failed.
[[nodiscard]] bool promotable_direct_hop(const NodeSessions& sessions, const FailureDetector& detector, uint64_t hop,
                                         const base::SocketAddr& hop_addr, const base::SocketAddr& failed_addr);

// What the failure and recovery handlers work on. Held weakly: the
// detector that calls them belongs to `routing`.
struct PeerFailureInputs {
  std::weak_ptr<ZavSocket> socket;
  std::weak_ptr<NodeSessions> sessions;
  std::weak_ptr<NodeRouting> routing;
  std::weak_ptr<NodeChannels> channels;
  std::weak_ptr<NodeFolds> folds;
  std::weak_ptr<NodeRpc> rpc;
  std::weak_ptr<NodeOrg> org;
  std::weak_ptr<NodeSensing> sensing;
  std::weak_ptr<NodeSubnets> subnets;
  std::weak_ptr<NodeTraversal> traversal;
  uint64_t node_id = 0;
  bool sensing_enabled = false;
  bool route_withdrawal_enabled = true;
  base::Duration event_pingwave_min_spacing = base::Duration::from_millis(250);
};
// Tears down what the node keeps about a failed peer beyond its session,
// stamps its failure generation and floods its withdrawal.
void handle_peer_failure(const PeerFailureInputs& in, const PeerFailureEvent& event);
// Restores routes through the peer and announces the change by an event
// pingwave.
void handle_peer_recovery(const PeerFailureInputs& in, const PeerFailureEvent& event);
// The channel-level state of a failed peer: a fresh failure generation,
// its retained chains, reply subscriptions and corrective claim.
void evict_failed_peer_channel_state(uint64_t node_id, NodeChannels& channels, NodeRpc& rpc,
                                     NodeSessions& sessions);

}  // namespace zav::zura
