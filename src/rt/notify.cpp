#include "rt/notify.h"

#include "rt/detail/asio.h"

namespace zav::rt {

namespace detail {

class NotifyState final : public WaitOwner {
 public:
  WaitList waiters;  // under mu
  bool permit = false;  // under mu

  void notify_one_locked(Wakes& out) {
    if (Waiter* w = waiters.front()) {
      w->by_one = true;
      wake(*w, out);
    } else {
      permit = true;
    }
  }

 protected:
  void on_unconsumed(Waiter& w, Wakes& out) override {
    if (w.by_one) notify_one_locked(out);
  }
};

namespace {

Task<void> wait_prepared(std::shared_ptr<NotifyState> st, Waiter* w) {
  co_await park(*st, *w);
  throw_if_cancelled(co_await this_task::cancellation_state);
  w->consume();
}

Task<void> wait_notified(std::shared_ptr<NotifyState> st) {
  Waiter w;
  {
    std::lock_guard lk(st->mu);
    if (st->permit) {
      st->permit = false;
      co_return;
    }
    st->enqueue(st->waiters, w);
  }
  co_await park(*st, w);
  throw_if_cancelled(co_await this_task::cancellation_state);
  w.consume();
}

// The wait and its timer run as plain operations, not coroutines: the one
// that loses is withdrawn with an error code instead of unwinding a frame.
Task<bool> park_for(std::shared_ptr<NotifyState> st, Waiter* w, base::Duration d) {
  if (!d.is_never()) {
    auto ex = co_await this_task::executor;
    SteadyTimer timer(ex);
    timer.expires_after(d.to_chrono());
    auto [order, park_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(park_deferred(*st, *w, ex, asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), use_task);
    (void)order;
    (void)park_ec;
    (void)timer_ec;
  } else {
    co_await park(*st, *w);
  }
  throw_if_cancelled(co_await this_task::cancellation_state);
  {
    std::lock_guard lk(st->mu);
    if (!w->woken()) co_return false;
  }
  w->consume();
  co_return true;
}

Task<bool> wait_notified_for(std::shared_ptr<NotifyState> st, base::Duration d) {
  Waiter w;
  {
    std::lock_guard lk(st->mu);
    if (st->permit) {
      st->permit = false;
      co_return true;
    }
    st->enqueue(st->waiters, w);
  }
  co_return co_await park_for(st, &w, d);
}

}  // namespace
}  // namespace detail

Notified::Notified(std::shared_ptr<detail::NotifyState> st, std::unique_ptr<detail::Waiter> w)
    : st_(std::move(st)), w_(std::move(w)) {}
Notified::Notified(Notified&&) noexcept = default;
Notified& Notified::operator=(Notified&& o) noexcept {
  // The old waiter must go before the state it is queued on.
  Notified old(std::move(o));
  std::swap(st_, old.st_);
  std::swap(w_, old.w_);
  return *this;
}
Notified::~Notified() = default;

Task<void> Notified::wait() { return detail::wait_prepared(st_, w_.get()); }

Task<bool> Notified::wait_for(base::Duration d) { return detail::park_for(st_, w_.get(), d); }

detail::WaitOwner* Notified::owner() const { return st_.get(); }

bool Notified::take() const {
  {
    std::lock_guard lk(st_->mu);
    if (!w_->woken()) return false;
  }
  w_->consume();
  return true;
}

bool Notified::is_notified() const {
  std::lock_guard lk(st_->mu);
  return w_->woken();
}

Notify::Notify() : st_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() {
  detail::Wakes wakes;
  std::lock_guard lk(st_->mu);
  st_->notify_one_locked(wakes);
}

void Notify::notify_waiters() {
  detail::Wakes wakes;
  std::lock_guard lk(st_->mu);
  st_->wake_all(st_->waiters, wakes);
}

Task<void> Notify::notified() { return detail::wait_notified(st_); }

Task<bool> Notify::wait_for(base::Duration d) { return detail::wait_notified_for(st_, d); }

Notified Notify::prepare() {
  auto w = std::make_unique<detail::Waiter>();
  detail::Wakes wakes;
  std::lock_guard lk(st_->mu);
  st_->enqueue(st_->waiters, *w);
  if (st_->permit) {
    st_->permit = false;
    w->by_one = true;
    st_->wake(*w, wakes);
  }
  return Notified(st_, std::move(w));
}

}  // namespace zav::rt
