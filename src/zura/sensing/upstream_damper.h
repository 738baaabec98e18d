// UpstreamDamper: keeps a node from re-registering the same interest with
// the same upstream node in rapid succession. One admitted instant per
// (upstream, interest); past 4096 entries every entry 100 ms or more old is
// pruned.
//
// Safe for concurrent use: a sharded map, one shard lock per lookup or
// prune pass, used without any outer lock.
#pragma once

#include <cstdint>
#include <utility>

#include "base/clock.h"
#include "base/sharded_map.h"
#include "zura/sensing/interest.h"

namespace zav::zura::sensing {

class UpstreamDamper {
 public:
  static constexpr size_t kSoftBound = 4096;
  static constexpr Duration kPruneAge = Duration::from_millis(100);

  // Admits unless the pair was admitted less than `window` before `now` (or
  // `now` reads earlier than the stored instant); a refusal keeps the
  // stored instant.
  bool admits(uint64_t upstream, const Digest256& interest, Duration window, base::MonoTime now);

  [[nodiscard]] size_t size() const { return map_.size(); }

 private:
  base::ShardedMap<std::pair<uint64_t, Digest256>, base::MonoTime> map_;
};

// `admits` at the process clock's monotonic now.
bool sensing_upstream_damper_admits(UpstreamDamper& damper, uint64_t upstream, const Digest256& interest,
                                    Duration window);

}  // namespace zav::zura::sensing
