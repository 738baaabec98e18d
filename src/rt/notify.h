// Notify: wakes waiting tasks, in two forms.
// - `notify_one` wakes the longest-waiting task, or stores one permit (at most
//   one) when nobody waits; the next wait consumes it at once.
// - `notify_waiters` wakes every task waiting at that moment and stores
//   nothing. To not miss it, a task prepares its wait before checking the
//   condition it waits for:
//
//     auto wait = notify.prepare();
//     if (stopping->load()) co_return;
//     co_await wait.wait();
//
//   A notification after `prepare` counts even if it comes before `wait`.
//
// `wait_for` bounds a wait by a duration and tells which came first; neither
// outcome throws, so a caller that mostly times out (or mostly is woken)
// pays no unwinding. Cancelling it still throws.
//
// Safe for concurrent use. A wake-up from `notify_one` that a waiter does not
// take (its wait was cancelled after it was picked, or a prepared wait is
// dropped unawaited) passes on to the next waiter, so none is lost.
#pragma once

#include <memory>

#include "base/duration.h"
#include "rt/asio.h"
#include "rt/detail/wait.h"

namespace zav::rt {

namespace detail {
class NotifyState;
class WaitOwner;
struct NotifiedAccess;
}

// A wait registered by `Notify::prepare`. Confined to the task that prepared
// it; must outlive the `wait()` it awaits.
class Notified {
 public:
  Notified(Notified&&) noexcept;
  Notified& operator=(Notified&&) noexcept;
  ~Notified();

  // Completes once a notification has reached this wait (at once if one
  // already has). Cancellation throws and gives a wake-up from `notify_one`
  // back to the Notify.
  Task<void> wait();
  // True once notified, false when `d` passed first; see the header
  // comment. Awaited at most once, like `wait`.
  Task<bool> wait_for(base::Duration d);
  bool is_notified() const;

 private:
  friend class Notify;
  friend struct detail::NotifiedAccess;
  detail::WaitOwner* owner() const;
  // Marks a wake-up this wait was given as taken; false if it has none.
  bool take() const;
  Notified(std::shared_ptr<detail::NotifyState> st, std::unique_ptr<detail::Waiter> w);

  std::shared_ptr<detail::NotifyState> st_;
  std::unique_ptr<detail::Waiter> w_;
};

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();

  // Waits for a notification, consuming a stored permit if there is one.
  Task<void> notified();
  // Like `notified`, bounded by `d`: true when notified (a stored permit
  // counts), false when `d` passed first.
  Task<bool> wait_for(base::Duration d);
  // Registers a wait now; see the header comment.
  [[nodiscard]] Notified prepare();

 private:
  std::shared_ptr<detail::NotifyState> st_;
};

}  // namespace zav::rt
