// A map-reduce group of workflow tasks, as the workflow exports read it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ffi/handle.h"

namespace zav::ffi {

struct ShardGroupData {
  std::optional<uint64_t> parent;  // absent in groups a host makes
  std::vector<uint64_t> shards;
  uint64_t reduce = 0;
};

// Guarded like the long-lived handles, although the host frees it itself: a
// second free, or a use after it, then finds the released block instead of
// freed memory.
using ShardGroupHandle = Guarded<ShardGroupData>;

}  // namespace zav::ffi
