// ReroutePolicy: turns the failure detector's verdicts into routing-table
// changes. On a failure it removes every route whose next hop is the failed
// peer, so lookups fall back to each destination's other candidate; on a
// recovery it makes sure a route to the peer itself exists.
//
// The table changes under it, so every change is a compare-then-change
// against the generation observed just before, and right before each change
// the verdict (its epoch) and the peer's session (its incarnation) are
// checked again. An epoch or incarnation of 0 means unknown and skips that
// check. Once the table's generation counter has wrapped, nothing changes.
//
// Safe for concurrent use once built; `with_peer_snapshot` belongs to
// building. Takes no lock of its own: the table, the peer map, the snapshot
// source and the verdict check each lock for one call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/once_cell.h"
#include "base/sharded_map.h"
#include "zura/transport/routing_table.h"
#include "base/socket_addr.h"

namespace zav::zura {

struct PeerLinkSnapshot {
  base::SocketAddr addr;
  // Present, and equal to `addr`, when the session with the peer is direct.
  std::optional<base::SocketAddr> direct_addr;
  uint64_t incarnation = 0;  // session id of the current session with the peer
};

using PeerAddrMap = base::ShardedMap<uint64_t, base::SocketAddr>;
using PeerSnapshotSource = std::function<std::optional<PeerLinkSnapshot>(uint64_t node_id)>;
// True while the verdict with this epoch is still the node's current one.
using VerdictCheck = std::function<bool(uint64_t node_id, uint64_t epoch)>;

class ReroutePolicy {
 public:
  static constexpr int kAttemptsPerDestination = 4;

  ReroutePolicy(std::shared_ptr<RoutingTable> table, std::shared_ptr<const PeerAddrMap> peer_addrs);
  ReroutePolicy(const ReroutePolicy&) = delete;
  ReroutePolicy& operator=(const ReroutePolicy&) = delete;

  // Replaces the snapshot source; before the policy is shared.
  ReroutePolicy& with_peer_snapshot(PeerSnapshotSource source);
  // Installs `check` unless one is installed already (then `check` is dropped).
  void set_verdict_check(VerdictCheck check);

  void apply_failure(uint64_t node_id, uint64_t incarnation, uint64_t epoch);
  void apply_recovery(uint64_t node_id, uint64_t incarnation, uint64_t epoch);

  [[nodiscard]] uint64_t failure_reroutes() const noexcept {
    return failure_reroutes_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] uint64_t recovery_installs() const noexcept {
    return recovery_installs_.load(std::memory_order_relaxed);
  }

 private:
  [[nodiscard]] bool verdict_current(uint64_t node_id, uint64_t epoch) const;
  [[nodiscard]] std::optional<PeerLinkSnapshot> snapshot(uint64_t node_id) const;

  std::shared_ptr<RoutingTable> table_;
  std::shared_ptr<const PeerAddrMap> peer_addrs_;
  std::shared_ptr<const PeerSnapshotSource> peer_snapshot_;
  base::OnceCell<VerdictCheck> verdict_check_;
  std::atomic<uint64_t> failure_reroutes_{0};
  std::atomic<uint64_t> recovery_installs_{0};
};

}  // namespace zav::zura
