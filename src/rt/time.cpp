#include "rt/time.h"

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

Interval::Interval(base::Duration period, MissedTick mode)
    : period_(period), mode_(mode), next_(SteadyClock::now()) {
  if (period.is_zero()) base::fatal("rt: Interval with a zero period");
}

namespace {

SteadyClock::time_point add(SteadyClock::time_point t, std::chrono::nanoseconds d) {
  auto room = SteadyClock::time_point::max() - t;
  return d >= room ? SteadyClock::time_point::max() : t + d;
}

}  // namespace

Task<void> Interval::tick() {
  auto period = period_.to_chrono();
  if (first_) {
    // The schedule starts when the interval was made.
    first_ = false;
    next_ = add(next_, period);
    co_return;
  }
  if (mode_ == MissedTick::Delay) next_ = add(SteadyClock::now(), period);
  if (SteadyClock::now() < next_) co_await sleep_until(next_);
  next_ = add(next_, period);
}

}  // namespace zav::rt
