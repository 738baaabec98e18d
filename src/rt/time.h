// Time: sleeping, deadlines and periodic ticks, on the steady clock.
//
// Timers are created on the calling task's executor, so they belong to its
// runtime. Cancelling a sleep (or an interval tick) throws.
#pragma once

#include <chrono>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/duration.h"
#include "base/error.h"
#include "rt/asio.h"
#include "rt/select.h"

namespace zav::rt {

// Completes after `d` (`Duration::never()` waits until cancelled).
Task<void> sleep(base::Duration d);
Task<void> sleep_until(SteadyClock::time_point deadline);

// The deadline passed first. Text: "deadline has elapsed".
struct Elapsed {
  std::string to_string() const { return "deadline has elapsed"; }
  friend bool operator==(const Elapsed&, const Elapsed&) = default;
};

// `op`'s value, or `Elapsed` when `d` passes first, in which case `op` is
// cancelled and has finished when this completes. An exception from `op`
// propagates.
template <class T>
Task<base::Result<T, Elapsed>> timeout(base::Duration d, Task<T> op) {
  auto r = co_await race(std::move(op), sleep(d));
  if (r.index() == 1) co_return base::fail(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return base::Result<void, Elapsed>{};
  } else {
    co_return std::move(std::get<0>(r));
  }
}

// What an interval does after a tick came late.
enum class MissedTick {
  // Keeps the fixed schedule: missed ticks fire back to back until caught
  // up.
  Burst,
  // Each tick after the first waits a full period from the call of `tick`,
  // so ticks are spaced by the period plus the work between them.
  Delay,
};

// Periodic ticks; the first is due at once. Confined to one task.
class Interval {
 public:
  // A zero period is a programming error (it would spin).
  explicit Interval(base::Duration period, MissedTick mode = MissedTick::Burst);

  // Completes at the next tick; see MissedTick. Cancellation throws and
  // leaves the schedule as it was.
  Task<void> tick();
  base::Duration period() const { return period_; }

 private:
  base::Duration period_;
  MissedTick mode_;
  bool first_ = true;
  SteadyClock::time_point next_;
};

}  // namespace zav::rt
