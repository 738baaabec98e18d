#include "rt/time.h"

#include "base/clock.h"
#include "rt/detail/asio.h"

namespace zav::rt {

Task<void> sleep(base::Duration d) {
  SteadyTimer timer(co_await this_task::executor);
  // expires_after saturates at the clock's end.
  timer.expires_after(d.to_chrono());
  co_await timer.async_wait(use_task);
}

Task<void> sleep_until(SteadyClock::time_point deadline) {
  SteadyTimer timer(co_await this_task::executor);
  timer.expires_at(deadline);
  co_await timer.async_wait(use_task);
}

namespace detail {

Task<bool> run_against_deadline(base::Duration d, Task<void> body) {
  auto ex = co_await this_task::executor;
  SteadyTimer timer(ex);
  timer.expires_after(d.to_chrono());
  // The timer waits as a plain operation, not a coroutine: cancelled, it
  // completes with an error code instead of unwinding a frame.
  auto [order, thrown, timer_ec] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(body), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), use_task);
  (void)order;
  const bool fired = !timer_ec;
  if (thrown && !fired) std::rethrow_exception(thrown);
  co_return fired;
}

}  // namespace detail

Interval::Interval(base::Duration period, MissedTick mode)
    : period_(period), mode_(mode), next_(SteadyClock::now()) {
  if (period.is_zero()) base::fatal("rt: Interval with a zero period");
}

Task<void> Interval::tick() {
  if (first_) {
    // The schedule starts when the interval was made.
    first_ = false;
    next_ = base::deadline_after(next_, period_);
    co_return;
  }
  if (mode_ == MissedTick::Delay) next_ = base::deadline_after(SteadyClock::now(), period_);
  if (SteadyClock::now() < next_) co_await sleep_until(next_);
  next_ = base::deadline_after(next_, period_);
}

}  // namespace zav::rt
