// Event pingwaves: a change in this node's situation is announced at once,
// but at most once per spacing; requests inside the spacing share a single
// deferred flood.
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "zura/capability/proximity.h"
#include "zura/node/housekeeping.h"
#include "zura/node/inbound/wire.h"
#include "zura/node/routing.h"
#include "zura/node/sensing.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {

namespace {

std::vector<base::SocketAddr> unpartitioned_paths(const NodeSessions& s) {
  std::vector<base::SocketAddr> out;
  s.peers.for_each([&](const uint64_t&, const PeerInfo& p) {
    if (!s.partitioned_addrs.contains(p.addr)) out.push_back(p.addr);
  });
  return out;
}

rt::Task<void> deferred_event_pingwave(std::shared_ptr<NodeRouting> routing, base::Duration wait,
                                       std::shared_ptr<ZavSocket> socket, std::shared_ptr<NodeSessions> sessions) {
  co_await rt::sleep(wait);
  {
    std::lock_guard lk(routing->event_pingwave_state.mu);
    routing->event_pingwave_state.deferred_pending = false;
    routing->event_pingwave_state.last_emission = base::mono_now();
  }
  co_await flood_event_pingwave_rounds(routing->proximity, std::move(socket), std::move(sessions), 1);
}

}  // namespace

rt::Task<void> flood_event_pingwave_rounds(std::shared_ptr<ProximityGraph> proximity,
                                           std::shared_ptr<ZavSocket> socket,
                                           std::shared_ptr<NodeSessions> sessions, uint8_t rounds) {
  for (uint8_t round = 0; round < rounds; ++round) {
    if (round > 0) co_await rt::sleep(kEventPingwaveRoundSpacing);
    const auto wire = inbound::encode_pingwave(proximity->create_pingwave());
    for (const auto& addr : unpartitioned_paths(*sessions)) {
      auto sent = co_await socket->send_to(std::span<const uint8_t>(wire), addr);
      (void)sent;
    }
  }
}

void spawn_event_pingwave(std::shared_ptr<NodeRouting> routing, base::Duration spacing,
                          std::shared_ptr<ZavSocket> socket, std::shared_ptr<NodeSessions> sessions,
                          uint8_t extra_rounds) {
  if (spacing == base::Duration::never()) return;
  enum class Decision { Now, Defer, Coalesced } decision;
  base::Duration rest;
  const base::MonoTime now = base::mono_now();
  {
    auto& st = routing->event_pingwave_state;
    std::lock_guard lk(st.mu);
    const auto since = st.last_emission && now > *st.last_emission
                           ? base::Duration::from_nanos(static_cast<uint64_t>(
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(now - *st.last_emission).count()))
                           : base::Duration::zero();
    if (!st.last_emission || since >= spacing) {
      st.last_emission = now;
      decision = Decision::Now;
    } else if (st.deferred_pending) {
      decision = Decision::Coalesced;
    } else {
      st.deferred_pending = true;
      rest = spacing.saturating_sub(since);
      decision = Decision::Defer;
    }
  }
  if (decision == Decision::Coalesced) return;
  auto runtime = rt::Runtime::current();
  if (!runtime) {
    // Nothing can run the flood; let a later request try again.
    if (decision == Decision::Defer) {
      std::lock_guard lk(routing->event_pingwave_state.mu);
      routing->event_pingwave_state.deferred_pending = false;
    }
    return;
  }
  if (decision == Decision::Now) {
    auto proximity = routing->proximity;
    rt::spawn(runtime, flood_event_pingwave_rounds(std::move(proximity), std::move(socket), std::move(sessions),
                                                   static_cast<uint8_t>(extra_rounds + 1)))
        .detach();
    return;
  }
  rt::spawn(runtime, deferred_event_pingwave(std::move(routing), rest, std::move(socket), std::move(sessions)))
      .detach();
}

// ---- housekeeping ----
void ZuraNode::emit_event_pingwave(bool after_handshake) {
  spawn_event_pingwave(routing, config.event_pingwave_min_spacing, socket, sessions, after_handshake ? 1 : 0);
  if (config.sensing_enabled) bump_sensing_changes(*sensing);
}

}  // namespace zav::zura
