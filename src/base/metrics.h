// Counters and gauges: relaxed atomics that saturate instead of wrapping.
// Neither orders other memory; they count, they do not synchronise.
//
// Both are safe for concurrent use. Neither pads itself: a counter that
// several cores bump at once goes in a `CachePadded` (or a
// `StripedCounter`), a record of cold counters stays compact.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "base/saturating.h"

namespace zav::base {

// A monotone count: only grows, sticks at 2^64 - 1.
class Counter {
 public:
  constexpr Counter() = default;
  constexpr explicit Counter(uint64_t v) : v_(v) {}

  void inc() { add(1); }
  void add(uint64_t n) { saturating_add(v_, n); }
  uint64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A level that goes up and down, saturating at both ends of i64.
class Gauge {
 public:
  constexpr Gauge() = default;
  constexpr explicit Gauge(int64_t v) : v_(v) {}

  void set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void add(int64_t n) {
    int64_t cur = v_.load(std::memory_order_relaxed);
    while (!v_.compare_exchange_weak(cur, saturating(cur, n, false), std::memory_order_relaxed)) {
    }
  }
  void sub(int64_t n) {
    int64_t cur = v_.load(std::memory_order_relaxed);
    while (!v_.compare_exchange_weak(cur, saturating(cur, n, true), std::memory_order_relaxed)) {
    }
  }
  void inc() { add(1); }
  void dec() { add(-1); }
  int64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  static int64_t saturating(int64_t a, int64_t b, bool minus) {
    int64_t r;
    bool over = minus ? __builtin_sub_overflow(a, b, &r) : __builtin_add_overflow(a, b, &r);
    if (!over) return r;
    return (b > 0) != minus ? std::numeric_limits<int64_t>::max()
                            : std::numeric_limits<int64_t>::min();
  }
  std::atomic<int64_t> v_{0};
};

}  // namespace zav::base
