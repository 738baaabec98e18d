#include "base/striped_counter.h"

namespace zav::base {

std::size_t current_thread_stripe() {
  // Round-robin spreads threads over the stripes better than hashing ids.
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

}  // namespace zav::base
