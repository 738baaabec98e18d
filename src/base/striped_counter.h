// StripedCounter<N>: one logical count spread over N stripes, each alone on
// its own 128-byte line, so that threads counting at once on different
// cores do not write the same memory.
//
// Safe for concurrent use. A thread's stripe is picked once, round-robin,
// and shared by every striped counter in the process. `sum` reads the
// stripes one by one: it is exact only when no thread counts meanwhile, and
// it is zero exactly when every `add` has been undone by a matching `sub`.
//
// Invariant: a `sub` undoes an earlier `add` on the same stripe (the same
// thread, or the index `add_at` was given), so no stripe goes below zero.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "base/cache_padded.h"
#include "base/saturating.h"

namespace zav::base {

// The calling thread's stripe number, fixed for the thread's lifetime.
std::size_t current_thread_stripe();

template <std::size_t N = 32>
class StripedCounter {
  static_assert(std::has_single_bit(N), "stripe count must be a power of two");

 public:
  static constexpr std::size_t kStripes = N;

  // The caller's stripe, in [0, N).
  static std::size_t stripe() { return current_thread_stripe() & (N - 1); }

  void add(uint64_t n = 1) { add_at(stripe(), n); }
  void sub(uint64_t n = 1) { sub_at(stripe(), n); }

  // Sequentially consistent, so that "count, then test a flag" on one side
  // and "set the flag, then read the sum" on the other cannot both miss.
  void add_at(std::size_t stripe, uint64_t n = 1) { stripes_[stripe & (N - 1)]->fetch_add(n); }
  void sub_at(std::size_t stripe, uint64_t n = 1) { stripes_[stripe & (N - 1)]->fetch_sub(n); }

  // Saturates at 2^64 - 1.
  uint64_t sum() const {
    uint64_t total = 0;
    for (const auto& s : stripes_) {
      uint64_t v = s->load();
      total = saturating_add(total, v);
    }
    return total;
  }

 private:
  std::array<CachePadded<std::atomic<uint64_t>>, N> stripes_{};
};

}  // namespace zav::base
