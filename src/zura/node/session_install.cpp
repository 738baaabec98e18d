// Peer transitions: session installs, routed commits, entity bindings and
// the undo of a routed registration, each under the session-routing lock
// and the peer's stripe, each followed by a republished session view.
#include <limits>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "zura/fold/withdrawal_gate.h"
#include "zura/identity/entity_id.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/org.h"
#include "zura/node/peer_transition.h"
#include "zura/node/routing.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"
#include "zura/transport/session.h"

namespace zav::zura {

PeerStateCtx PeerStateCtx::of(const ZuraNode& node) {
  return PeerStateCtx{node.sessions, node.routing->router->routing_table(), node.routing->withdrawal_gate,
                      node.org->org_routing};
}

PeerStateCtx PeerStateCtx::of(const DispatchCtx& ctx) {
  return PeerStateCtx{ctx.sessions, ctx.routing->router->routing_table(), ctx.routing->withdrawal_gate,
                      ctx.org->org_routing};
}

namespace {

// What a change under the session-routing lock published.
enum class Published : uint8_t { Nothing, Generation, Exhausted };
struct Publication {
  Published what = Published::Nothing;
  uint64_t generation = 0;
};

Publication republish(NodeSessions& s) {
  auto g = s.session_routing.republish_locked(s.peers, s.node_entities);
  if (!g) return {Published::Exhausted, 0};
  return {Published::Generation, *g};
}

// After the session-routing lock is released.
void invalidate(const PeerStateCtx& ctx, const Publication& p) {
  if (!ctx.org_routing) return;
  switch (p.what) {
    case Published::Nothing:
      return;
    case Published::Generation:
      ctx.org_routing->invalidate_session_older_than(p.generation);
      return;
    case Published::Exhausted:
      ctx.org_routing->invalidate_session_older_than(std::numeric_limits<uint64_t>::max());
      return;
  }
}

uint64_t session_id_of(const PeerInfo& p) { return p.session ? p.session->session_id() : 0; }

std::shared_ptr<ZavSession> new_session(const NodeSessions& s, const SessionKeys& keys,
                                        const base::SocketAddr& addr) {
  return ZavSession::create(keys, addr, static_cast<size_t>(s.settings.packet_pool_size),
                            s.settings.default_reliable);
}

void remove_session_index(NodeSessions& s, uint64_t session_id, uint64_t peer) {
  (void)s.session_to_node.remove_if(session_id, [peer](uint64_t n) { return n == peer; });
}

// An entity binding the peer no longer proves: gone with its origin entry.
void clear_entity_binding(NodeSessions& s, uint64_t peer) {
  auto entity = s.node_entities.remove(peer);
  if (!entity) return;
  (void)s.origin_to_node.remove_if(entity->origin_hash(), [peer](uint64_t n) { return n == peer; });
}

}  // namespace

InstallOutcome install_peer_transition(const PeerStateCtx& ctx, uint64_t peer, const PeerPath& path,
                                       const SessionKeys& keys, bool only_if_current,
                                       uint64_t expected_session_id) {
  NodeSessions& s = *ctx.sessions;
  InstallOutcome out;
  Publication pub;
  {
    std::lock_guard routing_lock(s.session_routing.lock());
    {
      std::lock_guard stripe(s.peer_transitions.stripe(peer));
      auto session = new_session(s, keys, path.addr);
      const uint64_t new_id = session->session_id();

      std::optional<PeerInfo> old;
      const bool installed = s.peers.compute(peer, [&](std::optional<PeerInfo>& slot) {
        if (only_if_current && (!slot || session_id_of(*slot) != expected_session_id)) return false;
        if (slot) old = *slot;
        slot = PeerInfo{.addr = path.addr,
                        .session = session,
                        .node_id = peer,
                        .direct = path.is_direct(),
                        .relay = path.is_direct() ? std::nullopt : path.relay,
                        .static_key = keys.remote_static,
                        .handshake_ephemeral = std::nullopt};
        return true;
      });
      if (installed) {
        s.node_to_addr->insert_or_assign(peer, path.addr);
        if (old) {
          remove_session_index(s, session_id_of(*old), peer);
          if (old->direct && (!path.is_direct() || old->addr != path.addr)) {
            (void)s.addr_to_node.remove_if(old->addr, [peer](uint64_t n) { return n == peer; });
          }
        }
        s.session_to_node.insert_or_assign(new_id, peer);
        if (ctx.withdrawal_gate) ctx.withdrawal_gate->forget_sender(peer);

        RoutingTable& table = *ctx.table;
        if (path.is_direct()) {
          out.route_version = table.add_authenticated_route(peer, path.addr, peer);
          if (old && old->addr != path.addr) {
            // Only the peer's own old address carries every route through
            // it; a relay's address also carries routes to nodes that
            // really sit behind the relay, which must stay where they are.
            table.repoint_routes(old->addr, path.addr, peer, /*every_plain=*/old->direct);
            if (auto o = table.observe(peer)) out.route_version = o->generation;
          }
          s.addr_to_node.insert_or_assign(path.addr, peer);
        } else {
          out.route_version = table.add_route(peer, path.addr);
          if (old && old->direct) {
            table.clear_authenticated_via(peer);
            if (auto o = table.observe(peer)) out.route_version = o->generation;
          }
        }
        out.installed = true;
        out.session_id = new_id;
      }
      // The replaced session (and a declined one) is released here, its
      // last holder being whoever still sends on it.
    }
    if (out.installed) pub = republish(s);
  }
  invalidate(ctx, pub);
  return out;
}

std::optional<RoutedCommit> commit_peer_transition(const PeerStateCtx& ctx, uint64_t peer, const SessionKeys& keys,
                                                   const std::array<uint8_t, 32>& remote_static,
                                                   const std::array<uint8_t, 32>& ephemeral,
                                                   const base::SocketAddr& from) {
  NodeSessions& s = *ctx.sessions;
  std::optional<RoutedCommit> out;
  Publication pub;
  {
    std::lock_guard routing_lock(s.session_routing.lock());
    {
      std::lock_guard stripe(s.peer_transitions.stripe(peer));
      std::optional<uint64_t> relay = s.addr_to_node.get(from);
      if (relay && *relay == peer) relay.reset();
      auto session = new_session(s, keys, from);
      const uint64_t limit = s.settings.session_timeout.as_nanos_saturating();
      const uint64_t now = base::current_timestamp();

      std::optional<uint64_t> replaced_session;
      const bool installed = s.peers.compute(peer, [&](std::optional<PeerInfo>& slot) {
        if (slot) {
          const auto& cur = *slot;
          const uint64_t seen = cur.session ? cur.session->last_seen_ns.load(std::memory_order_acquire) : 0;
          const uint64_t age = now > seen ? now - seen : 0;
          const bool stale = age > limit;
          if (cur.static_key != remote_static) {
            if (!stale) return false;
          } else if (cur.handshake_ephemeral && *cur.handshake_ephemeral == ephemeral) {
            return false;
          } else if (cur.session && cur.session->stream_count() > 0) {
            if (!stale) return false;
          } else if (!stale && cur.session && cur.session->has_unacked()) {
            return false;
          }
          replaced_session = session_id_of(cur);
        }
        slot = PeerInfo{.addr = from,
                        .session = session,
                        .node_id = peer,
                        .direct = false,
                        .relay = relay,
                        .static_key = remote_static,
                        .handshake_ephemeral = ephemeral};
        return true;
      });
      if (installed) {
        if (replaced_session) remove_session_index(s, *replaced_session, peer);
        // Anyone holding the mesh key can answer to a node id; until the
        // new session proves the entity again, the old binding would credit
        // it with an identity it never showed.
        clear_entity_binding(s, peer);
        s.node_to_addr->insert_or_assign(peer, from);
        const uint64_t version = ctx.table->add_route(peer, from);
        s.session_to_node.insert_or_assign(session->session_id(), peer);
        if (ctx.withdrawal_gate) ctx.withdrawal_gate->forget_sender(peer);
        out = RoutedCommit{session->session_id(), version};
      }
    }
    if (out) pub = republish(s);
  }
  invalidate(ctx, pub);
  return out;
}

EntityBinding commit_peer_transition(const PeerStateCtx& ctx, uint64_t peer, const EntityId& entity) {
  NodeSessions& s = *ctx.sessions;
  EntityBinding outcome = EntityBinding::BoundNow;
  Publication pub;
  {
    std::lock_guard routing_lock(s.session_routing.lock());
    s.node_entities.compute(peer, [&](std::optional<EntityId>& slot) {
      if (slot) {
        outcome = *slot == entity ? EntityBinding::AlreadyBound : EntityBinding::Refused;
        return;
      }
      slot = entity;
    });
    if (outcome == EntityBinding::BoundNow) {
      s.origin_to_node.insert_or_assign(entity.origin_hash(), peer);
      pub = republish(s);
    }
  }
  invalidate(ctx, pub);
  return outcome;
}

PeerRegistrationGuard::PeerRegistrationGuard(PeerStateCtx ctx, uint64_t peer_node_id, base::SocketAddr addr,
                                             uint64_t session_id, uint64_t route_version)
    : ctx_(std::move(ctx)),
      peer_node_id_(peer_node_id),
      addr_(addr),
      session_id_(session_id),
      route_version_(route_version) {}

PeerRegistrationGuard::PeerRegistrationGuard(PeerRegistrationGuard&& o) noexcept
    : ctx_(std::move(o.ctx_)),
      peer_node_id_(o.peer_node_id_),
      addr_(o.addr_),
      session_id_(o.session_id_),
      route_version_(o.route_version_),
      armed_(o.armed_) {
  o.armed_ = false;
}

PeerRegistrationGuard::~PeerRegistrationGuard() {
  if (!armed_ || !ctx_.sessions) return;
  NodeSessions& s = *ctx_.sessions;
  const uint64_t peer = peer_node_id_;
  Publication pub;
  {
    std::lock_guard routing_lock(s.session_routing.lock());
    std::optional<PeerInfo> removed;
    {
      std::lock_guard stripe(s.peer_transitions.stripe(peer));
      removed = s.peers.remove_if(peer, [&](const PeerInfo& p) { return session_id_of(p) == session_id_; });
      if (removed) {
        const base::SocketAddr addr = addr_;
        (void)s.node_to_addr->remove_if(peer, [&](const base::SocketAddr& a) { return a == addr; });
        remove_session_index(s, session_id_, peer);
        if (route_version_ != 0) ctx_.table->remove_route_if_generation(peer, route_version_);
      }
    }
    if (removed) pub = republish(s);
  }
  invalidate(ctx_, pub);
}

}  // namespace zav::zura
