// The relayed-to-direct upgrade loop's per-peer records: when the next
// attempt may start, how often attempts failed, whether the peer needs no
// more attempts and whether one is running; the three updates, the reset a
// NAT class change applies, the guard an attempt holds, and the
// deterministic jitter that spreads deferrals and back-offs.
//
// Every operation takes one shard lock of the cache at a time and never
// waits under it; safe for concurrent use. Times are read from the process
// clock, so tests step them with a replaceable clock.
#pragma once

#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/duration.h"
#include "zura/node/traversal.h"

namespace zav::zura {

using UpgradeCache = NodeIdMap<UpgradeCacheEntry>;

// The top 24 bits of one SplitMix64 output step of `x`.
[[nodiscard]] uint32_t splitmix64_top24(uint64_t x) noexcept;
// `base` minus a deterministic share of `span` drawn from `x`: in
// (base - span, base], exact to the nanosecond.
[[nodiscard]] base::Duration jittered_delay(base::Duration base, base::Duration span, uint64_t x) noexcept;
// The pause after failure number `failures` (counted after the increment):
// bounds 4, 8, 16, 32 s, then 64 s, each less at most a quarter of it.
[[nodiscard]] base::Duration upgrade_failure_backoff(uint64_t seed, uint64_t peer_node_id, uint32_t failures) noexcept;
// The jitter input a peer's pair deferrals use.
[[nodiscard]] uint64_t upgrade_pair_jitter_input(uint64_t own_node_id, uint64_t peer_node_id) noexcept;

// The cache as a counted handle that shares the traversal state's lifetime.
[[nodiscard]] std::shared_ptr<UpgradeCache> upgrade_cache_of(const std::shared_ptr<NodeTraversal>& traversal);

// Whether an entry (or its absence) lets an attempt start at `now`.
[[nodiscard]] bool upgrade_due(const UpgradeCacheEntry& e, base::MonoTime now) noexcept;

// The reset a NAT class change applies is `reset_upgrade_records`
// (traversal.h): every entry examinable at once again, `in_flight` left as
// it is, since a running attempt keeps its mark until its guard goes.

// Held by one attempt task; clears the peer's `in_flight` mark when the
// attempt ends in any way, its task dropped included. Move-only.
class UpgradeAttemptGuard {
 public:
  UpgradeAttemptGuard(std::shared_ptr<UpgradeCache> cache, uint64_t peer_node_id)
      : cache_(std::move(cache)), peer_(peer_node_id) {}
  UpgradeAttemptGuard(UpgradeAttemptGuard&& o) noexcept : cache_(std::move(o.cache_)), peer_(o.peer_) {}
  UpgradeAttemptGuard& operator=(UpgradeAttemptGuard&&) = delete;
  UpgradeAttemptGuard(const UpgradeAttemptGuard&) = delete;
  ~UpgradeAttemptGuard();

 private:
  std::shared_ptr<UpgradeCache> cache_;
  uint64_t peer_;
};

}  // namespace zav::zura
