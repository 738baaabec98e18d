#include "zura/transport/routing_table.h"

#include <limits>

namespace zav::zura {

namespace {

bool same_route(const std::optional<RouteEntry>& a, const std::optional<RouteEntry>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->via == b->via && a->next_hop_addr == b->next_hop_addr && a->metric == b->metric;
}

std::optional<base::SocketAddr> addr_of(const RouteEntry* e) {
  if (!e) return std::nullopt;
  return e->next_hop_addr;
}

}  // namespace

RoutingTable::RoutingTable(uint64_t local_id)
    : local_id_(local_id), max_route_age_(std::numeric_limits<uint64_t>::max()) {}

bool RoutingTable::fresh(const std::optional<RouteEntry>& slot, base::MonoTime now) const {
  if (!slot) return false;
  if (now <= slot->updated_at) return true;
  const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - slot->updated_at);
  return static_cast<uint64_t>(age.count()) <= max_route_age();
}

const RouteEntry* RoutingTable::effective(const DestRoutes& r, base::MonoTime now) const {
  const bool u = fresh(r.unauthenticated, now);
  const bool a = fresh(r.authenticated, now);
  if (u && a) return r.unauthenticated->metric < r.authenticated->metric ? &*r.unauthenticated
                                                                         : &*r.authenticated;
  if (u) return &*r.unauthenticated;
  if (a) return &*r.authenticated;
  return nullptr;
}

uint64_t RoutingTable::take_generation() noexcept {
  const uint64_t g = next_generation_->fetch_add(1, std::memory_order_relaxed);
  if (g == std::numeric_limits<uint64_t>::max())
    generation_wrapped_.store(true, std::memory_order_release);
  return g;
}

// What an update sees: the record (a temporary empty one with generation 0
// when the destination has none), whether it existed, and one clock reading.
struct RoutingTable::Change {
  DestRoutes& rec;
  bool existed;
  base::MonoTime now;
};

// The update protocol, under the destination's shard write lock: apply
// `change`, take a new generation if a slot changed materially, drop the
// record when both slots are empty.
template <class F>
auto RoutingTable::update(uint64_t dest_node_id, F&& change) {
  return routes_.compute(dest_node_id, [&](std::optional<DestRoutes>& slot) {
    const bool existed = slot.has_value();
    if (!existed) slot.emplace();
    DestRoutes& rec = *slot;
    const std::optional<RouteEntry> before_u = rec.unauthenticated;
    const std::optional<RouteEntry> before_a = rec.authenticated;
    auto result = change(Change{rec, existed, base::mono_now()});
    if (!same_route(before_u, rec.unauthenticated) || !same_route(before_a, rec.authenticated))
      rec.generation = take_generation();
    if constexpr (requires { result.finish(rec); }) result.finish(rec);
    if (!rec.unauthenticated && !rec.authenticated) slot.reset();
    return result;
  });
}

namespace {

// Results that report the record's generation after the protocol ran.
struct WithGeneration {
  uint64_t generation = 0;
  void finish(const DestRoutes& rec) { generation = rec.generation; }
};

struct Transition {
  RoutingTable::TransitionOutcome outcome;
  bool report_generation = false;
  void finish(const DestRoutes& rec) {
    if (report_generation) outcome.generation = rec.generation;
  }
};

}  // namespace

uint64_t RoutingTable::add_route(uint64_t dest, const base::SocketAddr& addr) {
  return update(dest, [&](Change c) {
           c.rec.unauthenticated = RouteEntry{std::nullopt, c.now, addr, kDirectMetric};
           return WithGeneration{};
         })
      .generation;
}

uint64_t RoutingTable::add_authenticated_route(uint64_t dest, const base::SocketAddr& addr,
                                               uint64_t via) {
  return update(dest, [&](Change c) {
           c.rec.authenticated = RouteEntry{via, c.now, addr, kDirectMetric};
           return WithGeneration{};
         })
      .generation;
}

void RoutingTable::add_route_with_metric(uint64_t dest, const base::SocketAddr& addr, uint16_t metric) {
  update(dest, [&](Change c) {
    auto& slot = c.rec.unauthenticated;
    if (!slot || metric < slot->metric) {
      slot = RouteEntry{std::nullopt, c.now, addr, metric};
    } else {
      slot->updated_at = c.now;
    }
    return 0;
  });
}

void RoutingTable::add_authenticated_route_with_metric(uint64_t dest, const base::SocketAddr& addr,
                                                       uint64_t via, uint16_t metric) {
  update(dest, [&](Change c) {
    auto& slot = c.rec.authenticated;
    if (!slot || metric < slot->metric) {
      slot = RouteEntry{via, c.now, addr, metric};
    } else if (slot->via == via && slot->next_hop_addr == addr) {
      slot->updated_at = c.now;
    }
    return 0;
  });
}

std::optional<base::SocketAddr> RoutingTable::lookup(uint64_t dest) const {
  const base::MonoTime now = base::mono_now();
  auto r = routes_.read(dest, [&](const DestRoutes& rec) { return addr_of(effective(rec, now)); });
  return r ? *r : std::nullopt;
}

std::optional<std::pair<uint64_t, base::SocketAddr>> RoutingTable::lookup_authenticated(
    uint64_t dest) const {
  const base::MonoTime now = base::mono_now();
  auto r = routes_.read(dest, [&](const DestRoutes& rec)
                                  -> std::optional<std::pair<uint64_t, base::SocketAddr>> {
    if (!fresh(rec.authenticated, now) || !rec.authenticated->via) return std::nullopt;
    return std::pair{*rec.authenticated->via, rec.authenticated->next_hop_addr};
  });
  return r ? *r : std::nullopt;
}

std::optional<RouteObservation> RoutingTable::observe(uint64_t dest) const {
  const base::MonoTime now = base::mono_now();
  return routes_.read(dest, [&](const DestRoutes& rec) {
    auto view = [&](const RouteEntry* e, bool is_fresh) {
      RouteSlotView v;
      if (!e) return v;
      v.present = true;
      v.via = e->via;
      v.next_hop_addr = e->next_hop_addr;
      v.metric = e->metric;
      v.fresh = is_fresh;
      return v;
    };
    RouteObservation o;
    o.unauthenticated = view(rec.unauthenticated ? &*rec.unauthenticated : nullptr,
                             fresh(rec.unauthenticated, now));
    o.authenticated = view(rec.authenticated ? &*rec.authenticated : nullptr,
                           fresh(rec.authenticated, now));
    o.effective = view(effective(rec, now), true);
    o.generation = rec.generation;
    return o;
  });
}

RoutingTable::TransitionOutcome RoutingTable::remove_route_if_from_hop(uint64_t dest, const base::SocketAddr& hop_addr,
                                                         uint64_t hop_node,
                                                         bool match_unauthenticated) {
  return update(dest, [&](Change c) {
           Transition t;
           t.report_generation = true;
           t.outcome.previous = addr_of(effective(c.rec, c.now));
           if (c.rec.authenticated && c.rec.authenticated->via == hop_node) {
             c.rec.authenticated.reset();
             t.outcome.removed = true;
           }
           if (match_unauthenticated && c.rec.unauthenticated &&
               c.rec.unauthenticated->next_hop_addr == hop_addr) {
             c.rec.unauthenticated.reset();
             t.outcome.removed = true;
           }
           t.outcome.current = addr_of(effective(c.rec, c.now));
           t.outcome.has_route = t.outcome.current.has_value();
           return t;
         })
      .outcome;
}

std::optional<RoutingTable::TransitionOutcome> RoutingTable::remove_failed_candidates_if_unchanged(
    uint64_t dest, uint64_t expected_generation, uint64_t failed_node,
    const base::SocketAddr& failed_addr) {
  auto t = update(dest, [&](Change c) -> std::optional<TransitionOutcome> {
    if (c.rec.generation != expected_generation) return std::nullopt;
    TransitionOutcome o;
    o.previous = addr_of(effective(c.rec, c.now));
    if (c.rec.authenticated && c.rec.authenticated->via == failed_node) {
      c.rec.authenticated.reset();
      o.removed = true;
    }
    if (c.rec.unauthenticated && c.rec.unauthenticated->next_hop_addr == failed_addr) {
      c.rec.unauthenticated.reset();
      o.removed = true;
    }
    o.current = addr_of(effective(c.rec, c.now));
    o.has_route = o.current.has_value();
    return o;
  });
  return t;
}

std::optional<RoutingTable::TransitionOutcome> RoutingTable::install_metered_if_unchanged(
    uint64_t dest, uint64_t expected_generation, std::optional<uint64_t> via,
    const base::SocketAddr& addr, uint16_t metric) {
  return update(dest, [&](Change c) -> std::optional<TransitionOutcome> {
    if (c.rec.generation != expected_generation) return std::nullopt;
    TransitionOutcome o;
    o.previous = addr_of(effective(c.rec, c.now));
    if (via) {
      c.rec.authenticated = RouteEntry{via, c.now, addr, metric};
    } else {
      c.rec.unauthenticated = RouteEntry{std::nullopt, c.now, addr, metric};
    }
    o.installed = true;
    o.current = addr_of(effective(c.rec, c.now));
    o.has_route = o.current.has_value();
    return o;
  });
}

void RoutingTable::remove_route_if_generation(uint64_t dest, uint64_t expected_generation) {
  if (expected_generation == 0) return;
  update(dest, [&](Change c) {
    if (c.existed && c.rec.generation == expected_generation) c.rec.unauthenticated.reset();
    return 0;
  });
}

void RoutingTable::clear_authenticated_via(uint64_t hop_node) {
  std::vector<uint64_t> dests;
  routes_.for_each([&](uint64_t dest, const DestRoutes& rec) {
    if (rec.authenticated && rec.authenticated->via == hop_node) dests.push_back(dest);
  });
  for (uint64_t dest : dests) {
    update(dest, [&](Change c) {
      if (c.rec.authenticated && c.rec.authenticated->via == hop_node) c.rec.authenticated.reset();
      return 0;
    });
  }
}

void RoutingTable::repoint_routes(const base::SocketAddr& from, const base::SocketAddr& to, uint64_t peer,
                                  bool every_plain) {
  if (from == to) return;
  auto moves_plain = [&](uint64_t dest, const DestRoutes& rec) {
    return rec.unauthenticated && rec.unauthenticated->next_hop_addr == from && (every_plain || dest == peer);
  };
  auto moves_authenticated = [&](const DestRoutes& rec) {
    return rec.authenticated && rec.authenticated->next_hop_addr == from && rec.authenticated->via == peer;
  };
  std::vector<uint64_t> dests;
  routes_.for_each([&](uint64_t dest, const DestRoutes& rec) {
    if (moves_plain(dest, rec) || moves_authenticated(rec)) dests.push_back(dest);
  });
  for (uint64_t dest : dests) {
    update(dest, [&](Change c) {
      if (moves_plain(dest, c.rec)) {
        c.rec.unauthenticated->next_hop_addr = to;
        c.rec.unauthenticated->updated_at = c.now;
      }
      if (moves_authenticated(c.rec)) {
        c.rec.authenticated->next_hop_addr = to;
        c.rec.authenticated->updated_at = c.now;
      }
      return 0;
    });
  }
}

std::vector<std::pair<uint64_t, RouteEntry>> RoutingTable::all_route_candidates() const {
  std::vector<std::pair<uint64_t, RouteEntry>> out;
  routes_.for_each([&](uint64_t dest, const DestRoutes& rec) {
    if (rec.unauthenticated) out.emplace_back(dest, *rec.unauthenticated);
    if (rec.authenticated) out.emplace_back(dest, *rec.authenticated);
  });
  return out;
}

size_t RoutingTable::expire_stale(uint64_t max_age_ns) {
  const base::MonoTime now = base::mono_now();
  auto stale = [&](const std::optional<RouteEntry>& slot) {
    if (!slot || now <= slot->updated_at) return false;
    const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - slot->updated_at);
    return static_cast<uint64_t>(age.count()) > max_age_ns;
  };
  size_t dropped = 0;
  routes_.retain([&](const uint64_t&, DestRoutes& r) {
    bool lost = false;
    if (stale(r.unauthenticated)) {
      r.unauthenticated.reset();
      lost = true;
    }
    if (stale(r.authenticated)) {
      r.authenticated.reset();
      lost = true;
    }
    if (!r.unauthenticated && !r.authenticated) {
      if (lost) ++dropped;
      return false;
    }
    if (lost) r.generation = take_generation();
    return true;
  });
  return dropped;
}

}  // namespace zav::zura
