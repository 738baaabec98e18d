// Time: sleeping, deadlines and periodic ticks, on the steady clock.
//
// Timers are created on the calling task's executor, so they belong to its
// runtime. Cancelling a sleep (or an interval tick) throws.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/duration.h"
#include "base/error.h"
#include "rt/asio.h"

namespace zav::rt {

// Completes after `d` (`Duration::never()` waits until cancelled).
Task<void> sleep(base::Duration d);
Task<void> sleep_until(SteadyClock::time_point deadline);

// The deadline passed first. Text: "deadline has elapsed".
struct Elapsed {
  std::string to_string() const { return "deadline has elapsed"; }
  friend bool operator==(const Elapsed&, const Elapsed&) = default;
};

namespace detail {

template <class T>
using Kept = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

// Runs `op` and keeps its outcome in `out`, unless a cancellation reached
// it before it finished: what it yields then is its reaction to being cut
// off (an operation may turn its cancellation into a value), not an outcome.
template <class T>
Task<void> keep_outcome(Task<T> op, Kept<T>& out) {
  auto cs = co_await this_task::cancellation_state;
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    if (cs.cancelled() == asio::cancellation_type::none) out.emplace();
  } else {
    T value = co_await std::move(op);
    if (cs.cancelled() == asio::cancellation_type::none) out.emplace(std::move(value));
  }
}

// Runs `body` beside a timer of `d` on the caller's executor and cancels
// whichever is still running when the other completes; completes once both
// have. Yields whether the timer fired. An exception from `body` propagates
// unless the timer fired (the body was then cut off). Neither side throws
// when it is the one cancelled after the other won.
Task<bool> run_against_deadline(base::Duration d, Task<void> body);

}  // namespace detail

// `op`'s value, or `Elapsed` when `d` passes first, in which case `op` is
// cancelled and has finished when this completes. An outcome `op` reached
// as the timer fired is kept, never dropped (for an operation that consumes
// something, a received message, it would be lost); what `op` yields after
// the cancellation reached it is not an outcome and gives `Elapsed`. An
// exception from `op` propagates. A cancelled `timeout` throws.
template <class T>
Task<base::Result<T, Elapsed>> timeout(base::Duration d, Task<T> op) {
  if (d.is_never()) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return base::Result<void, Elapsed>{};
    } else {
      co_return co_await std::move(op);
    }
  }
  detail::Kept<T> out;
  bool fired = co_await detail::run_against_deadline(d, detail::keep_outcome<T>(std::move(op), out));
  if (out) {
    if constexpr (std::is_void_v<T>) {
      co_return base::Result<void, Elapsed>{};
    } else {
      co_return std::move(*out);
    }
  }
  if (fired) co_return base::fail(Elapsed{});
  // Cancelled from outside while `op` made a value of it.
  throw SystemError(asio::error::operation_aborted);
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
