// StripedInFlight: the number of ingest calls now running, spread over 32
// stripes so that producers on different threads write different lines.
//
// Safe for concurrent use. Invariants: every stripe is alone on a 128-byte
// line; `exit` undoes an `enter` of the same thread, so a stripe never goes
// below zero; all accesses are sequentially consistent, so "enter, then read
// the shutdown flag" on a producer and "set the flag, then read total" on
// shutdown cannot both miss each other.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/cache_padded.h"
#include "base/saturating.h"

namespace zav::bus {

// The calling thread's identifier: a number drawn from a process-wide
// sequence (1, 2, ...) the first time the thread asks.
[[nodiscard]] uint64_t current_thread_number();

class StripedInFlight {
 public:
  static constexpr size_t kStripes = 32;

  // SipHash-1-3 (zero key) of the thread's number as 8 little-endian bytes,
  // low 5 bits; computed once per thread and shared by every bus.
  [[nodiscard]] static size_t slot_for_current_thread();

  void enter(size_t slot) { stripes_[slot]->fetch_add(1); }
  void exit(size_t slot) { stripes_[slot]->fetch_sub(1); }
  // The stripes read one by one; 0 exactly when no call is between enter and exit.
  [[nodiscard]] uint64_t total() const {
    uint64_t t = 0;
    for (const auto& s : stripes_) t += s->load();
    return t;
  }

 private:
  std::array<base::CachePadded<std::atomic<uint64_t>>, kStripes> stripes_{};
};

// A running total that producers on many threads raise: one stripe per
// in-flight slot, so that they do not share a line. Adds saturate per
// stripe and the sum saturates.
class StripedTotal {
 public:
  void add(size_t slot, uint64_t n) {
    auto& s = *stripes_[slot];
    uint64_t old = s.fetch_add(n, std::memory_order_relaxed);
    if (old + n < old) s.store(UINT64_MAX, std::memory_order_relaxed);
  }
  [[nodiscard]] uint64_t load() const {
    uint64_t t = 0;
    for (const auto& s : stripes_) {
      uint64_t v = s->load(std::memory_order_relaxed);
      t = base::saturating_add(t, v);
    }
    return t;
  }

 private:
  std::array<base::CachePadded<std::atomic<uint64_t>>, StripedInFlight::kStripes> stripes_{};
};

}  // namespace zav::bus
