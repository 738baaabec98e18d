// The heartbeat loop: one housekeeping tick per `heartbeat_interval`, each
// a fresh sleep after the previous tick's work, the first one period after
// start.
#include <chrono>
#include <limits>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "rt/time.h"
#include "zura/capability/proximity.h"
#include "zura/fold/withdrawal_gate.h"
#include "zura/node/detail/loops.h"
#include "zura/node/detail/until_stopped.h"
#include "zura/node/housekeeping.h"
#include "zura/node/inbound/wire.h"
#include "zura/node/org.h"
#include "zura/node/routing.h"
#include "zura/node/sessions.h"
#include "zura/node/subnets.h"
#include "zura/transport/failure_detector.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"
#include "zura/transport/session.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura::detail {

namespace {

constexpr auto kAckRangeCacheMaxAge = std::chrono::seconds(40);

struct HeartbeatTarget {
  base::SocketAddr addr;
  std::shared_ptr<ZavSession> session;
  bool direct = true;
};

// Heartbeats keep every session alive; the pingwave, built once per tick,
// tells the neighbourhood this node is still here. Relayed peers get the
// pingwave only: the far end counts heartbeats that arrive directly.
rt::Task<void> send_heartbeats(std::shared_ptr<HeartbeatInputs> in) {
  const auto wire = inbound::encode_pingwave(in->routing->proximity->create_pingwave());
  std::vector<HeartbeatTarget> targets;
  const auto& sessions = *in->sessions;
  sessions.peers.for_each([&](const uint64_t&, const PeerInfo& p) {
    if (!p.session || sessions.partitioned_addrs.contains(p.addr)) return;
    targets.push_back(HeartbeatTarget{p.addr, p.session, p.direct});
  });
  for (const auto& t : targets) {
    if (t.direct) {
      const auto heartbeat = t.session->build_heartbeat();
      auto sent = co_await in->socket->send_to(heartbeat.span(), t.addr);
      (void)sent;
    }
    auto sent = co_await in->socket->send_to(std::span<const uint8_t>(wire), t.addr);
    (void)sent;
  }
}

void trim_ack_range_cache(NodeSessions& s) {
  const base::MonoTime now = base::mono_now();
  s.ack_range_support.retain([&](const uint64_t&, AckRangeSupport& a) {
    return now <= a.checked_at || now - a.checked_at < kAckRangeCacheMaxAge;
  });
}

void evict_idle_streams(const HeartbeatInputs& in) {
  std::vector<std::shared_ptr<ZavSession>> all;
  in.sessions->peers.for_each([&](const uint64_t&, const PeerInfo& p) {
    if (p.session) all.push_back(p.session);
  });
  for (const auto& s : all) s->evict_idle_streams(in.stream_idle_timeout, in.max_streams_per_session);
}

// Forgets peers that have stayed Failed and silent beyond the retention:
// their entry and indexes under the peer-transition lock order, then their
// detector state and withdrawal history.
void collect_dead_peers(const HeartbeatInputs& in) {
  auto& s = *in.sessions;
  auto& detector = *in.routing->failure_detector;
  const uint64_t retention_ns = in.forget_after.as_nanos_saturating();
  const base::MonoTime mono = base::mono_now();
  for (uint64_t id : detector.failed_nodes()) {
    // The session's stamp is wall-clock time, which a time daemon may step
    // forward; the detector's monotonic silence must be as long, or a peer
    // that failed a moment ago would be forgotten and never recover.
    auto state = detector.node_state(id);
    if (!state || mono <= state->last_heartbeat) continue;
    if (mono - state->last_heartbeat <= in.forget_after.to_chrono()) continue;
    auto last_seen = s.peers.read(id, [](const PeerInfo& p) {
      return p.session ? std::pair{p.session->last_seen_ns.load(std::memory_order_relaxed), p.session->session_id()}
                       : std::pair{uint64_t{0}, uint64_t{0}};
    });
    if (!last_seen) continue;
    const uint64_t now_ns = base::current_timestamp();
    const uint64_t age = now_ns > last_seen->first ? now_ns - last_seen->first : 0;
    if (age <= retention_ns) continue;
    const uint64_t sid = last_seen->second;

    std::optional<PeerInfo> removed;
    std::optional<uint64_t> published;
    {
      std::lock_guard routing_lk(s.session_routing.lock());
      {
        std::lock_guard stripe(s.peer_transitions.stripe(id));
        removed = s.peers.remove_if(id, [sid](const PeerInfo& p) { return p.session && p.session->session_id() == sid; });
        if (removed) {
          if (removed->direct) (void)s.addr_to_node.remove_if(removed->addr, [id](uint64_t n) { return n == id; });
          const auto path = removed->addr;
          (void)s.node_to_addr->remove_if(id, [&](const base::SocketAddr& a) { return a == path; });
          (void)s.session_to_node.remove_if(sid, [id](uint64_t n) { return n == id; });
          (void)s.ack_range_support.remove(id);
          forget_subnet_admission(*in.subnets, id);
        }
      }
      if (removed) published = s.session_routing.republish_locked(s.peers, s.node_entities);
    }
    if (removed && in.org_routing) {
      in.org_routing->invalidate_session_older_than(published.value_or(std::numeric_limits<uint64_t>::max()));
    }
    removed.reset();
    (void)detector.forget(id, sid);
    in.routing->withdrawal_gate->forget_sender(id);
  }
}

rt::Task<void> heartbeat_tick(std::shared_ptr<HeartbeatInputs> in) {
  co_await send_heartbeats(in);
  (void)in->routing->router->routing_table()->expire_stale(in->stale_after.as_nanos_saturating());
  (void)in->routing->proximity->expire_stale_edges(in->stale_after);
  (void)in->routing->proximity->expire_stale(in->stale_after);
  // The sensing step belongs to the sensing maintenance work; this node
  // keeps no leases or cells to age yet.
  trim_ack_range_cache(*in->sessions);
  evict_idle_streams(*in);
  in->routing->failure_detector->check();
  collect_dead_peers(*in);
}

}  // namespace

rt::Task<void> heartbeat_loop(ShutdownSignal stop, std::shared_ptr<HeartbeatInputs> in) {
  for (;;) {
    if (stop.is_set()) co_return;
    const bool stopped = !(co_await until_stopped(stop, rt::sleep(in->interval))).has_value();
    if (stopped) co_return;
    co_await heartbeat_tick(in);
  }
}

}  // namespace zav::zura::detail
