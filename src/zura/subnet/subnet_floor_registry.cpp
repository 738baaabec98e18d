#include "zura/subnet/subnet_floor_registry.h"

#include <algorithm>

namespace zav::zura {

uint64_t SubnetFloorRegistry::auth_epoch(const SubnetKey& authority) const {
  return auth_epochs_.get(authority).value_or(0);
}

uint32_t SubnetFloorRegistry::max_floor(const SubnetKey& authority, uint32_t topology_epoch,
                                        SubnetId subnet) const {
  uint32_t best = 0;
  // id, parent, ..., global: at most five steps.
  for (SubnetId s = subnet;; s = s.parent()) {
    if (auto e = floors_.get(FloorKey{authority, topology_epoch, s})) best = std::max(best, e->floor);
    if (s.is_global()) break;
  }
  return best;
}

bool SubnetFloorRegistry::raise_floor(const FloorKey& key, uint64_t sequence, uint32_t floor) {
  return floors_.compute(key, [&](std::optional<FloorEntry>& slot) {
    if (!slot) {
      slot = FloorEntry{sequence, floor};
      return floor != 0;
    }
    if (sequence > slot->sequence && floor > slot->floor) {
      *slot = FloorEntry{sequence, floor};
      return true;
    }
    return false;
  });
}

uint64_t SubnetFloorRegistry::bump_auth_epoch(const SubnetKey& authority) {
  return auth_epochs_.upsert(authority, [] { return uint64_t{0}; }, [](uint64_t& e) { return ++e; });
}

}  // namespace zav::zura
