// Peer failure and recovery: what the failure detector's verdicts do to
// the node's tables. A failure tears down everything kept about the peer
// beyond its session (which the heartbeat tick collects much later); a
// recovery only restores routes and announces itself: the rest refills as
// the peer speaks again.
#include <limits>
#include <mutex>

#include "rt/watch.h"
#include "zura/capability/proximity.h"
#include "zura/channel/subscriber_roster.h"
#include "zura/node/channels.h"
#include "zura/node/housekeeping.h"
#include "zura/node/inbound/wire.h"
#include "zura/node/org.h"
#include "zura/node/routing.h"
#include "zura/node/rpc_tables.h"
#include "zura/node/sensing.h"
#include "zura/node/sessions.h"
#include "zura/node/subnets.h"
#include "zura/node/traversal.h"
#include "zura/transport/failure_detector.h"
#include "zura/transport/reroute.h"

namespace zav::zura {

void bump_sensing_changes(NodeSensing& sensing) {
  sensing.sensing_changes.send(*sensing.sensing_changes.borrow() + 1);
}

void evict_failed_peer_channel_state(uint64_t node_id, NodeChannels& channels, NodeRpc& rpc,
                                     NodeSessions& sessions) {
  (void)sessions.peer_failure_generations.stamp(node_id);
  channels.retained_chains.retain(
      [node_id](const std::pair<uint64_t, uint64_t>& k, RetainedChain&) { return k.first != node_id; });
  rpc.reply_subscriptions.retain(
      [node_id](const ReplySubscriptionKey& k, ReplySubscription&) { return k.target != node_id; });
  (void)rpc.corrective_announce_claims.remove(node_id);
}

void handle_peer_failure(const PeerFailureInputs& in, const PeerFailureEvent& e) {
  auto sessions = in.sessions.lock();
  auto routing = in.routing.lock();
  if (!sessions || !routing) return;
  const uint64_t n = e.node_id;

  if (in.sensing_enabled) {
    // Providers and relay branches are not tracked on this node yet, so
    // nothing is cut off; watchers still learn that the mesh changed.
    if (auto sensing = in.sensing.lock()) bump_sensing_changes(*sensing);
  }

  routing->reroute->apply_failure(n, e.incarnation, e.epoch);
  if (auto channels = in.channels.lock()) (void)channels->roster->remove_peer(n);
  if (auto subnets = in.subnets.lock()) {
    (void)subnets->peer_subnets.remove(n);
    forget_subnet_admission(*subnets, n);
  }

  std::optional<EntityId> entity;
  std::optional<uint64_t> published;
  {
    std::lock_guard lk(sessions->session_routing.lock());
    entity = sessions->node_entities.remove(n);
    if (entity) published = sessions->session_routing.republish_locked(sessions->peers, sessions->node_entities);
  }
  if (entity) {
    if (auto org = in.org.lock()) {
      org->org_routing->invalidate_session_older_than(published.value_or(std::numeric_limits<uint64_t>::max()));
    }
    (void)sessions->origin_to_node.remove_if(entity->origin_hash(), [n](uint64_t id) { return id == n; });
  }

  if (auto folds = in.folds.lock()) forget_capability_publisher(*folds, n);

  auto channels = in.channels.lock();
  auto rpc = in.rpc.lock();
  if (channels && rpc) evict_failed_peer_channel_state(n, *channels, *rpc, *sessions);

  if (in.route_withdrawal_enabled) {
    if (auto socket = in.socket.lock()) {
      spawn_route_withdrawal_flood(WithdrawalFloodInputs{socket, sessions, routing, in.node_id}, n);
    }
  }
  routing->proximity->remove_edge(inbound::key_of_node_id(in.node_id), inbound::key_of_node_id(n));
  if (auto traversal = in.traversal.lock()) (void)traversal->upgrade_cache.remove(n);
}

void handle_peer_recovery(const PeerFailureInputs& in, const PeerFailureEvent& e) {
  auto routing = in.routing.lock();
  if (!routing) return;
  routing->reroute->apply_recovery(e.node_id, e.incarnation, e.epoch);
  auto sessions = in.sessions.lock();
  auto socket = in.socket.lock();
  if (sessions && socket) spawn_event_pingwave(routing, in.event_pingwave_min_spacing, socket, sessions, 0);
  if (in.sensing_enabled) {
    if (auto sensing = in.sensing.lock()) bump_sensing_changes(*sensing);
  }
}

}  // namespace zav::zura
