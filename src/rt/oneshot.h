// A one-shot channel: one value from one sender to one receiver.
//
// Dropping the sender without sending ends the receive as closed; dropping
// the receiver makes `send` hand the value back. Each end is confined to one
// owner; the two may be on different threads.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "rt/asio.h"
#include "rt/channel_error.h"
#include "rt/detail/wait.h"

namespace zav::rt {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

namespace detail {

template <class T>
class OneshotState final : public WaitOwner {
 public:
  std::optional<T> value;       // under mu
  bool sender_alive = true;     // under mu
  bool receiver_alive = true;   // under mu
  WaitList waiters;             // under mu
};

template <class T>
Task<base::Result<T, RecvError>> oneshot_recv(std::shared_ptr<OneshotState<T>> st) {
  for (;;) {
    Waiter w;
    {
      std::lock_guard lk(st->mu);
      if (st->value) {
        T v = std::move(*st->value);
        st->value.reset();
        co_return v;
      }
      if (!st->sender_alive) co_return base::fail(RecvError{RecvErrorKind::closed});
      st->enqueue(st->waiters, w);
    }
    co_await park(*st, w);
    // A cancellation that raced the wake leaves the value for a later recv.
    throw_if_cancelled(co_await this_task::cancellation_state);
    w.consume();
  }
}

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Hands `value` back when the receiver is gone or this end already sent.
  base::Result<void, SendError<T>> send(T value) {
    auto st = std::move(st_);
    if (!st) return base::fail(SendError<T>{std::move(value)});
    detail::Wakes wakes;
    std::lock_guard lk(st->mu);
    st->sender_alive = false;
    if (!st->receiver_alive) return base::fail(SendError<T>{std::move(value)});
    st->value.emplace(std::move(value));
    st->wake_all(st->waiters, wakes);
    return {};
  }
  // The receiver is gone (or this end already sent).
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return !st_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}

  void drop() {
    if (!st_) return;
    detail::Wakes wakes;
    std::lock_guard lk(st_->mu);
    st_->sender_alive = false;
    st_->wake_all(st_->waiters, wakes);
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // Yields the value, or kind `closed` when the sender went without sending
  // (or the value was already received). Cancellation throws and leaves a
  // value that arrived meanwhile in place.
  Task<base::Result<T, RecvError>> recv() { return detail::oneshot_recv<T>(st_); }
  // Kind `empty` while nothing was sent yet.
  base::Result<T, RecvError> try_recv() {
    std::lock_guard lk(st_->mu);
    if (st_->value) {
      T v = std::move(*st_->value);
      st_->value.reset();
      return v;
    }
    return base::fail(RecvError{st_->sender_alive ? RecvErrorKind::empty : RecvErrorKind::closed});
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}

  void drop() {
    if (!st_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lk(st_->mu);
      st_->receiver_alive = false;
      dropped = std::move(st_->value);
      st_->value.reset();
    }
    st_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace zav::rt
