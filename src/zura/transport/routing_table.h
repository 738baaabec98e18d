// RoutingTable: where to send the next datagram for a destination node id.
//
// Per destination at most two candidate routes: an unauthenticated slot
// (plain addresses: sessions not bound to the route, pingwave hops,
// application-given addresses; never a `via`) and an authenticated slot
// (always a `via`, the next hop an authenticated session or announcement
// vouches for). A lookup takes the fresh one, or of two fresh ones the
// unauthenticated only when its metric is strictly lower.
//
// Every material change of a record (a slot filled or emptied, or its via,
// address or metric changed; not a mere renewal) takes a new generation
// from a table-wide counter, so that decisions taken outside the table can
// later change the record only if nobody changed it in between. A record
// disappears with its last route; stale routes stay until replaced.
//
// Safe for concurrent use. Each operation on a destination holds exactly
// that destination's shard lock (write for mutators, read for lookups), so a
// compare-then-change is atomic against other operations on it. The
// table-wide walks see the table shard by shard, not as one snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/cache_padded.h"
#include "base/clock.h"
#include "base/sharded_map.h"
#include "base/socket_addr.h"

namespace zav::zura {

struct RouteEntry {
  std::optional<uint64_t> via;
  base::MonoTime updated_at;
  base::SocketAddr next_hop_addr;
  uint16_t metric = 1;
};

struct DestRoutes {
  std::optional<RouteEntry> unauthenticated;
  std::optional<RouteEntry> authenticated;
  uint64_t generation = 0;
};

struct RouteSlotView {
  bool present = false;
  std::optional<uint64_t> via;
  base::SocketAddr next_hop_addr;
  uint16_t metric = 0;
  bool fresh = false;  // false for an empty slot
};

struct RouteObservation {
  RouteSlotView unauthenticated;
  RouteSlotView authenticated;
  RouteSlotView effective;  // empty when there is no effective route
  uint64_t generation = 0;
};

class RoutingTable {
 public:
  // The result of a change to one destination. Nested: the subnet gateway's
  // relay decision has the same name in the same namespace.
  struct TransitionOutcome {
    std::optional<base::SocketAddr> previous;  // effective next hop before the change
    std::optional<base::SocketAddr> current;   // and after it
    uint64_t generation = 0;
    bool removed = false;    // at least one slot was cleared
    bool installed = false;  // a slot was written
    bool has_route = false;  // `current` is present

    // Whether the effective next hop moved (false when both are absent).
    [[nodiscard]] bool effective_changed() const noexcept { return previous != current; }
  };

  static constexpr uint16_t kDirectMetric = 1;

  // Routes never go stale until `set_max_route_age`.
  explicit RoutingTable(uint64_t local_id);
  RoutingTable(const RoutingTable&) = delete;
  RoutingTable& operator=(const RoutingTable&) = delete;

  // Before the table is shared.
  void set_max_route_age(uint64_t nanos) noexcept {
    max_route_age_.store(nanos, std::memory_order_relaxed);
  }
  [[nodiscard]] uint64_t max_route_age() const noexcept {
    return max_route_age_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] uint64_t local_id() const noexcept { return local_id_; }

  // Overwrite their slot with metric 1 and return the record's generation.
  uint64_t add_route(uint64_t dest_node_id, const base::SocketAddr& next_hop_addr);
  uint64_t add_authenticated_route(uint64_t dest_node_id, const base::SocketAddr& next_hop_addr,
                                   uint64_t via);
  // Offers: an empty slot takes the offer, a strictly lower metric replaces
  // the route. Otherwise an unauthenticated offer renews the current route
  // whatever its address; an authenticated offer renews only an identical
  // route (same via and address).
  void add_route_with_metric(uint64_t dest_node_id, const base::SocketAddr& next_hop_addr,
                             uint16_t metric);
  void add_authenticated_route_with_metric(uint64_t dest_node_id, const base::SocketAddr& next_hop_addr,
                                           uint64_t via, uint16_t metric);

  [[nodiscard]] std::optional<base::SocketAddr> lookup(uint64_t dest_node_id) const;
  // (via, address) of a fresh authenticated route only.
  [[nodiscard]] std::optional<std::pair<uint64_t, base::SocketAddr>> lookup_authenticated(
      uint64_t dest_node_id) const;
  [[nodiscard]] std::optional<RouteObservation> observe(uint64_t dest_node_id) const;

  // Clears the authenticated route through `hop_node` and, when asked, the
  // unauthenticated route to `hop_addr`. `generation` is the record's after
  // the change (0 for an unknown destination).
  TransitionOutcome remove_route_if_from_hop(uint64_t dest_node_id, const base::SocketAddr& hop_addr,
                                             uint64_t hop_node, bool match_unauthenticated);
  // Only while the record's generation (0 without a record) is still
  // `expected_generation`; otherwise nothing and absent. The outcome's
  // `generation` is left 0.
  std::optional<TransitionOutcome> remove_failed_candidates_if_unchanged(
      uint64_t dest_node_id, uint64_t expected_generation, uint64_t failed_node,
      const base::SocketAddr& failed_addr);
  std::optional<TransitionOutcome> install_metered_if_unchanged(uint64_t dest_node_id,
                                                                uint64_t expected_generation,
                                                                std::optional<uint64_t> via,
                                                                const base::SocketAddr& next_hop_addr,
                                                                uint16_t metric);
  // Clears the unauthenticated slot if the record still has this (non-zero)
  // generation.
  void remove_route_if_generation(uint64_t dest_node_id, uint64_t expected_generation);
  // Clears every authenticated route whose via is `hop_node`.
  void clear_authenticated_via(uint64_t hop_node);
  // Moves to `to`, renewed, the routes with next hop `from` that run
  // through `peer`: the plain route to `peer` and the authenticated routes
  // naming it as via; with `every_plain` also every other plain route with
  // that next hop (for when `from` was the peer's own address).
  void repoint_routes(const base::SocketAddr& from, const base::SocketAddr& to, uint64_t peer,
                      bool every_plain);

  // Clears every slot older than `max_age_ns` (an equal age stays; a clock
  // reading before the stamp is age 0) and drops records left empty; a
  // record that keeps one slot takes a new generation. Returns how many
  // records were dropped.
  size_t expire_stale(uint64_t max_age_ns);

  // Every stored route, stale ones included: per record the unauthenticated
  // entry, then the authenticated one.
  [[nodiscard]] std::vector<std::pair<uint64_t, RouteEntry>> all_route_candidates() const;

  // Set for good once a generation of 2^64 - 1 has been handed out.
  [[nodiscard]] bool generation_wrapped() const noexcept {
    return generation_wrapped_.load(std::memory_order_acquire);
  }

  // For tests of the wrap: the next generation to hand out.
  void set_next_generation_for_test(uint64_t next) noexcept {
    next_generation_->store(next, std::memory_order_relaxed);
  }

 private:
  struct Change;
  template <class F>
  auto update(uint64_t dest_node_id, F&& change);
  [[nodiscard]] bool fresh(const std::optional<RouteEntry>& slot, base::MonoTime now) const;
  [[nodiscard]] const RouteEntry* effective(const DestRoutes& r, base::MonoTime now) const;
  uint64_t take_generation() noexcept;

  base::ShardedMap<uint64_t, DestRoutes> routes_;
  const uint64_t local_id_;
  std::atomic<uint64_t> max_route_age_;
  base::CachePadded<std::atomic<uint64_t>> next_generation_{1};
  std::atomic<bool> generation_wrapped_{false};
};

}  // namespace zav::zura
