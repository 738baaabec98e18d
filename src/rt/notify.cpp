#include "rt/notify.h"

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
