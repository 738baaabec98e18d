// SubnetFloorRegistry: the node's subnet revocation state. A floor on
// (authority, topology epoch, subnet) revokes every grant of lower
// generation scoped to that subnet or below it; each authority's
// authorization epoch counts the floor raises, so a context remembers
// which state it was verified against.
#pragma once

#include <cstdint>

#include "base/sharded_map.h"
#include "zura/subnet/subnet_id.h"
#include "zura/subnet/subnet_key.h"

namespace zav::zura {

struct FloorKey {
  SubnetKey authority{};
  uint32_t topology_epoch = 0;
  SubnetId subnet;
  friend bool operator==(const FloorKey&, const FloorKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const FloorKey& k) {
    return H::combine(std::move(h), k.authority, k.topology_epoch, k.subnet);
  }
};

struct FloorEntry {
  uint64_t sequence = 0;
  uint32_t floor = 0;
  friend bool operator==(const FloorEntry&, const FloorEntry&) = default;
};

// Safe for concurrent use: one shard lock per lookup or change; a reader
// sees a raise from the moment it is stored.
class SubnetFloorRegistry {
 public:
  SubnetFloorRegistry() = default;
  SubnetFloorRegistry(const SubnetFloorRegistry&) = delete;
  SubnetFloorRegistry& operator=(const SubnetFloorRegistry&) = delete;

  // 0 for an authority never raised.
  [[nodiscard]] uint64_t auth_epoch(const SubnetKey& authority) const;
  // The highest floor over `subnet` and its ancestors down to global.
  [[nodiscard]] uint32_t max_floor(const SubnetKey& authority, uint32_t topology_epoch,
                                   SubnetId subnet) const;
  [[nodiscard]] std::optional<FloorEntry> entry(const FloorKey& key) const { return floors_.get(key); }

  // Stores the floor when the key is new, or when both sequence and floor
  // exceed the stored ones. True when the effective floor rose (a new
  // entry with floor 0 is stored but changes nothing).
  [[nodiscard]] bool raise_floor(const FloorKey& key, uint64_t sequence, uint32_t floor);
  // Adds one to the authority's epoch and returns the new value.
  uint64_t bump_auth_epoch(const SubnetKey& authority);

 private:
  base::ShardedMap<FloorKey, FloorEntry> floors_;
  base::ShardedMap<SubnetKey, uint64_t> auth_epochs_;
};

}  // namespace zav::zura
