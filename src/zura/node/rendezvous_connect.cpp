// Rendezvous connect: the path to a peer chosen from the two nodes' NAT
// classes, every path ending in the routed-handshake machinery and the
// ordinary session installation. Traversal is an optimisation: whatever
// fails, the handshake through the coordinator is tried last, and only the
// traversal counters tell which path won.
#include <fmt/format.h>

#include <utility>

#include "rt/oneshot.h"
#include "rt/time.h"
#include "zura/fold/capability_fold.h"
#include "zura/node/detail/handshake.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/folds.h"
#include "zura/node/rendezvous_pair.h"
#include "zura/node/routing.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"
#include "zura/node/traversal.h"
#include "zura/node/zura_node.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"
#include "zura/transport/traversal_error.h"
#include "zura/transport/traversal_stats.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {

namespace {

using Outcome = base::Result<uint64_t, TraversalError>;

void bump(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

// Removes a waiter entry on every way out of the call that made it, but
// only while it is still that call's: a newer call's entry, or one the
// receive path already took, is left alone.
template <class V>
class WaiterEntry {
 public:
  WaiterEntry(NodeIdMap<V>& map, uint64_t key, uint64_t request_id, std::shared_ptr<NodeTraversal> owner)
      : map_(map), key_(key), request_id_(request_id), owner_(std::move(owner)) {}
  ~WaiterEntry() {
    const uint64_t rid = request_id_;
    (void)map_.remove_if(key_, [rid](const V& w) { return w.request_id == rid; });
  }
  WaiterEntry(const WaiterEntry&) = delete;
  WaiterEntry& operator=(const WaiterEntry&) = delete;

 private:
  NodeIdMap<V>& map_;
  uint64_t key_;
  uint64_t request_id_;
  std::shared_ptr<NodeTraversal> owner_;  // keeps `map_` alive
};

std::optional<base::SocketAddr> path_addr_of(const NodeSessions& s, uint64_t peer) {
  return s.peers.read(peer, [](const PeerInfo& p) { return p.addr; });
}

// A nonce for a punch request; never 0, also once the counter wraps.
uint32_t take_punch_nonce(NodeTraversal& t) {
  uint32_t n = t.punch_nonce_seq.fetch_add(1, std::memory_order_relaxed);
  if (n == 0) n = t.punch_nonce_seq.fetch_add(1, std::memory_order_relaxed);
  return n;
}

}  // namespace

void deliver_punch_ack(DispatchCtx& ctx, uint64_t sender, const PunchAck& ack) {
  // The nonce is not compared: both ends acknowledge with 0.
  auto waiter = ctx.traversal->punch_ack_waiters.remove_if(
      ack.from, [&](const PunchAckWaiter& w) { return w.coordinator == sender; });
  if (waiter && waiter->reply) (void)waiter->reply->send(ack);
}

rt::Task<base::Result<bool, bus::AdapterError>> ZuraNode::connect_via_cas(base::SocketAddr addr,
                                                                          std::array<uint8_t, 32> peer_public_key,
                                                                          uint64_t peer_node_id,
                                                                          uint64_t expected_session_id) {
  auto self = shared_from_this();
  std::optional<SessionKeys> keys;
  for (uint64_t attempt = 1;; ++attempt) {
    auto r = co_await self->try_connect_via_once(addr, peer_public_key, peer_node_id);
    if (r) {
      keys.emplace(std::move(*r));
      break;
    }
    if (attempt >= self->config.handshake_retries) co_return base::fail(std::move(r.error()));
    co_await rt::sleep(detail::retry_pause(attempt));
  }
  const auto outcome = self->install_peer_transition(peer_node_id, PeerPath::direct(addr), *keys, true,
                                                     expected_session_id);
  co_return outcome.installed;
}

rt::Task<base::Result<uint64_t, bus::AdapterError>> ZuraNode::connect_routed(uint64_t peer_node_id,
                                                                            std::array<uint8_t, 32> peer_public_key) {
  auto self = shared_from_this();
  auto hop = self->routing->router->routing_table()->lookup(peer_node_id);
  if (!hop) {
    co_return base::fail(
        bus::AdapterError::connection(fmt::format("connect_routed: no route to peer {:#x}", peer_node_id)));
  }
  co_return co_await self->connect_via(*hop, peer_public_key, peer_node_id);
}

rt::Task<Outcome> ZuraNode::try_relay_handshake(base::SocketAddr relay, std::array<uint8_t, 32> peer_public_key,
                                               uint64_t peer_node_id) {
  auto self = shared_from_this();
  if (path_addr_of(*self->sessions, peer_node_id) == relay) co_return peer_node_id;
  auto r = co_await self->connect_via(relay, peer_public_key, peer_node_id);
  if (!r) co_return base::fail(TraversalError::transport(r.error().to_string()));
  co_return peer_node_id;
}

rt::Task<Outcome> ZuraNode::try_direct_handshake(base::SocketAddr target, std::array<uint8_t, 32> peer_public_key,
                                                uint64_t peer_node_id) {
  auto self = shared_from_this();
  if (path_addr_of(*self->sessions, peer_node_id) == target) co_return peer_node_id;
  auto r = co_await self->connect_via(target, peer_public_key, peer_node_id);
  if (!r) co_return base::fail(TraversalError::transport(r.error().to_string()));
  {
    // The routed path is in fact the peer's own address: index it, under
    // the stripe that orders this against another installation.
    NodeSessions& s = *self->sessions;
    std::lock_guard stripe(s.peer_transitions.stripe(peer_node_id));
    if (path_addr_of(s, peer_node_id) == target) s.addr_to_node.insert_or_assign(target, peer_node_id);
  }
  co_return peer_node_id;
}

rt::Task<base::Result<PunchIntroduce, TraversalError>> ZuraNode::request_punch(uint64_t coordinator,
                                                                               uint64_t peer_node_id,
                                                                               base::SocketAddr own_reflex) {
  auto self = shared_from_this();
  auto& t = *self->traversal;
  if (!self->sessions->node_to_addr->get(coordinator)) co_return base::fail(TraversalError::peer_not_reachable());

  auto channel = rt::oneshot<PunchIntroduceOutcome>();
  rt::OneshotReceiver<PunchIntroduceOutcome> rx = std::move(channel.second);
  const uint64_t request_id = t.reflex_probe_seq.fetch_add(1, std::memory_order_relaxed);
  const uint32_t nonce = take_punch_nonce(t);
  t.punch_introduce_waiters.insert_or_assign(
      peer_node_id,
      PunchIntroduceWaiter{request_id, coordinator, nonce,
                           std::make_shared<rt::OneshotSender<PunchIntroduceOutcome>>(std::move(channel.first))});
  WaiterEntry<PunchIntroduceWaiter> entry(t.punch_introduce_waiters, peer_node_id, request_id, self->traversal);

  const RendezvousMsg request{PunchRequest{peer_node_id, nonce, own_reflex}};
  auto sent = co_await self->send_subprotocol_to_node(coordinator, kSubprotocolRendezvous,
                                                      base::Bytes(request.encode()));
  if (!sent) co_return base::fail(TraversalError::transport(sent.error().to_string()));

  auto got = co_await rt::timeout(t.rendezvous_settings.punch_timeout, rx.recv());
  if (!got) {
    bump(t.traversal_stats->punch_timeouts);
    co_return base::fail(TraversalError::punch_failed());
  }
  if (!*got) co_return base::fail(TraversalError::punch_failed());  // a newer request took over
  PunchIntroduceOutcome outcome = std::move(**got);
  if (auto* intro = std::get_if<PunchIntroduce>(&outcome.outcome)) co_return std::move(*intro);
  bump(t.traversal_stats->punch_rejections);
  const uint8_t reason = std::get<uint8_t>(outcome.outcome);
  co_return base::fail(TraversalError::rendezvous_rejected(std::string(punch_reject_reason_text(reason))));
}

rt::Task<Outcome> ZuraNode::connect_direct(uint64_t peer_node_id, std::array<uint8_t, 32> peer_public_key,
                                           uint64_t coordinator) {
  auto self = shared_from_this();
  auto& t = *self->traversal;
  auto& stats = *t.traversal_stats;
  const NatPairClass pair = classify_nat_pair(self->nat_class(), self->peer_nat_class(peer_node_id));

  if (pair == NatPairClass::Direct) {
    auto public_addr = reflex_addr_for(*self->folds->capability_fold, peer_node_id);
    if (!public_addr) co_return base::fail(TraversalError::peer_not_reachable());
    auto direct = co_await self->try_direct_handshake(*public_addr, peer_public_key, peer_node_id);
    if (direct) co_return peer_node_id;
    auto routed = co_await self->connect_routed(peer_node_id, peer_public_key);
    if (!routed) co_return base::fail(TraversalError::transport(routed.error().to_string()));
    bump(stats.relay_fallbacks);
    co_return peer_node_id;
  }

  const auto coordinator_addr = self->sessions->node_to_addr->get(coordinator);
  if (!coordinator_addr) co_return base::fail(TraversalError::peer_not_reachable());
  const base::SocketAddr relay = *coordinator_addr;

  if (pair == NatPairClass::RoutedOnly) {
    auto r = co_await self->try_relay_handshake(relay, peer_public_key, peer_node_id);
    if (!r) co_return r;
    bump(stats.relay_fallbacks);
    co_return peer_node_id;
  }

  const base::SocketAddr own_reflex = self->reflex_addr().value_or(self->socket->local_addr());
  auto channel = rt::oneshot<PunchAck>();
  rt::OneshotReceiver<PunchAck> rx = std::move(channel.second);
  const uint64_t request_id = t.reflex_probe_seq.fetch_add(1, std::memory_order_relaxed);
  // In place before the request leaves, so no acknowledgement overtakes it.
  t.punch_ack_waiters.insert_or_assign(
      peer_node_id,
      PunchAckWaiter{request_id, coordinator, std::make_shared<rt::OneshotSender<PunchAck>>(std::move(channel.first))});
  WaiterEntry<PunchAckWaiter> entry(t.punch_ack_waiters, peer_node_id, request_id, self->traversal);

  auto relay_fallback = [](std::shared_ptr<ZuraNode> node, base::SocketAddr via, std::array<uint8_t, 32> key,
                           uint64_t peer) -> rt::Task<Outcome> {
    auto r = co_await node->try_relay_handshake(via, key, peer);
    if (r) bump(node->traversal->traversal_stats->relay_fallbacks);
    co_return r;
  };

  auto introduced = co_await self->request_punch(coordinator, peer_node_id, own_reflex);
  if (!introduced) co_return co_await relay_fallback(self, relay, peer_public_key, peer_node_id);
  bump(stats.punches_attempted);

  auto got = co_await rt::timeout(t.rendezvous_settings.punch_timeout, rx.recv());
  if (!got) {
    bump(stats.punch_timeouts);
    co_return co_await relay_fallback(self, relay, peer_public_key, peer_node_id);
  }
  if (!*got) co_return co_await relay_fallback(self, relay, peer_public_key, peer_node_id);
  auto direct = co_await self->try_direct_handshake(introduced->peer_reflex, peer_public_key, peer_node_id);
  if (direct) {
    bump(stats.punches_succeeded);
    co_return peer_node_id;
  }
  co_return co_await relay_fallback(self, relay, peer_public_key, peer_node_id);
}

rt::Task<Outcome> ZuraNode::connect_direct_auto(uint64_t peer_node_id, std::array<uint8_t, 32> peer_public_key) {
  auto self = shared_from_this();
  const NatPairClass pair = classify_nat_pair(self->nat_class(), self->peer_nat_class(peer_node_id));
  if (pair == NatPairClass::Direct) co_return co_await self->connect_direct(peer_node_id, peer_public_key, 0);
  auto coordinator = self->select_punch_coordinator(peer_node_id);
  if (!coordinator) {
    bump(self->traversal->traversal_stats->rendezvous_no_relay);
    co_return base::fail(TraversalError::rendezvous_no_relay());
  }
  co_return co_await self->connect_direct(peer_node_id, peer_public_key, *coordinator);
}

}  // namespace zav::zura
