#include "base/sharded_map.h"

#include "base/cpus.h"

namespace zav::base::detail {

std::size_t default_shard_count() {
  static const std::size_t n = [] {
    return std::bit_ceil(std::size_t{available_cpus()} * 4);
  }();
  return n;
}

}  // namespace zav::base::detail
