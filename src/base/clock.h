// Clocks: monotonic time for ages and deadlines, wall time for stamps.
//
// Components read time through a `Clock`. Those that take one by injection
// hold a `const Clock&` (or a shared one) that outlives them; the rest use
// the free functions below, which read the process clock: the system clock,
// or a test's clock installed with `ClockOverride` for the test's scope.
//
// Wall readings are nanoseconds (or µs, ms) since the Unix epoch as u64;
// a wall clock set before 1970 reads 0.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/duration.h"

namespace zav::base {

using MonoTime = std::chrono::steady_clock::time_point;

// Implementations are safe for concurrent use.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual MonoTime monotonic() const = 0;
  // Signed nanoseconds since the Unix epoch; negative before it.
  virtual std::chrono::nanoseconds wall() const = 0;

  // Nanoseconds since the monotonic clock's own origin (0 if before it).
  uint64_t monotonic_ns() const;
  uint64_t wall_ns() const;
  uint64_t wall_us() const;
  uint64_t wall_ms() const;

  // The operating system's clocks.
  static const Clock& system();
};

class SystemClock final : public Clock {
 public:
  MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
  std::chrono::nanoseconds wall() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
  }
};

// A clock that moves only when told. Starts at the given instants (by
// default the monotonic origin and the Unix epoch). Safe for concurrent use.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::nanoseconds wall_start = {}, MonoTime mono_start = {})
      : mono_(mono_start.time_since_epoch().count()), wall_(wall_start.count()) {}

  MonoTime monotonic() const override {
    return MonoTime(MonoTime::duration(mono_.load(std::memory_order_acquire)));
  }
  std::chrono::nanoseconds wall() const override {
    return std::chrono::nanoseconds(wall_.load(std::memory_order_acquire));
  }

  // Moves both clocks forward by `d`.
  void advance(Duration d);
  // Sets the wall clock alone, backwards or before the epoch included; the
  // monotonic clock is untouched, as when an operator resets the time.
  void set_wall(std::chrono::nanoseconds since_epoch) {
    wall_.store(since_epoch.count(), std::memory_order_release);
  }

 private:
  std::atomic<int64_t> mono_;
  std::atomic<int64_t> wall_;
};

// Installs `clock` as the process clock until destroyed, then restores the
// one before it. Guards nest; destroy them in reverse order of creation.
// `clock` must outlive the guard. Meant for tests, which install it before
// starting the threads that read it.
class ClockOverride {
 public:
  explicit ClockOverride(const Clock& clock);
  ~ClockOverride();
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;

 private:
  const Clock* previous_;
};

// `now + d`, clamped to the latest representable instant (so
// `Duration::never()` gives a deadline that never comes).
[[nodiscard]] inline MonoTime deadline_after(MonoTime now, Duration d) {
  const auto room = MonoTime::max() - now;
  const auto want = d.to_chrono();
  return want >= room ? MonoTime::max() : now + std::chrono::duration_cast<MonoTime::duration>(want);
}

// The process clock: a test's override, else the system clock.
const Clock& process_clock();

MonoTime mono_now();
uint64_t mono_now_ns();
uint64_t wall_now_ns();
uint64_t wall_now_us();
uint64_t wall_now_ms();

// Coarse wall-clock nanoseconds, cached per thread and re-read once at least
// 1 ms of monotonic time has passed since the last reading (or when the
// process clock was swapped). Not monotonic: a wall clock set back shows at
// the next refresh. For activity stamps and time-outs, never for ordering.
uint64_t current_timestamp();

}  // namespace zav::base
