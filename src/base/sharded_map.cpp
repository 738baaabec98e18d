#include "base/sharded_map.h"

#include <thread>

namespace zav::base::detail {

std::size_t default_shard_count() {
  static const std::size_t n = [] {
    unsigned hw = std::thread::hardware_concurrency();
    return std::bit_ceil(std::size_t{hw == 0 ? 1u : hw} * 4);
  }();
  return n;
}

}  // namespace zav::base::detail
