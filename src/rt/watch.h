// A watch channel: one sender publishes the latest value; receivers read it
// and wait for newer ones. Every `send` bumps a version; a receiver's
// `changed()` completes when the version is newer than the last it saw.
// Values are shared immutable snapshots, so reading holds no lock.
//
// The sender is confined to one owner; receivers are copyable (a copy keeps
// the version last seen) and each is confined to one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/error.h"
#include "rt/asio.h"
#include "rt/channel_error.h"
#include "rt/detail/wait.h"

namespace zav::rt {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

namespace detail {

template <class T>
class WatchState final : public WaitOwner {
 public:
  explicit WatchState(T v) : value(std::make_shared<const T>(std::move(v))) {}

  std::shared_ptr<const T> value;  // under mu
  uint64_t version = 0;            // under mu
  bool sender_alive = true;        // under mu
  std::size_t receivers = 0;       // under mu
  WaitList waiters;                // under mu

  std::shared_ptr<const T> borrow() const {
    std::lock_guard lk(mu);
    return value;
  }
};

template <class T>
struct WatchCursor {
  WatchCursor(std::shared_ptr<WatchState<T>> st, uint64_t seen) : st(std::move(st)), seen(seen) {
    std::lock_guard lk(this->st->mu);
    ++this->st->receivers;
  }
  ~WatchCursor() {
    std::lock_guard lk(st->mu);
    --st->receivers;
  }
  std::shared_ptr<WatchState<T>> st;
  uint64_t seen;  // confined to the receiver's owner
};

template <class T>
Task<base::Result<void, RecvError>> watch_changed(std::shared_ptr<WatchCursor<T>> cur) {
  auto& st = cur->st;
  for (;;) {
    Waiter w;
    {
      std::lock_guard lk(st->mu);
      if (st->version != cur->seen) {
        cur->seen = st->version;
        co_return base::Result<void, RecvError>{};
      }
      if (!st->sender_alive) co_return base::fail(RecvError{RecvErrorKind::closed});
      st->enqueue(st->waiters, w);
    }
    co_await park(*st, w);
    throw_if_cancelled(co_await this_task::cancellation_state);
    w.consume();
  }
}

}  // namespace detail

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~WatchSender() { drop(); }

  // Publishes `value` as a new version, with or without receivers.
  void send(T value) {
    auto fresh = std::make_shared<const T>(std::move(value));
    detail::Wakes wakes;
    std::lock_guard lk(st_->mu);
    fresh.swap(st_->value);
    ++st_->version;
    st_->wake_all(st_->waiters, wakes);
    // The old snapshot is released after the lock, with `fresh`.
  }
  std::shared_ptr<const T> borrow() const { return st_->borrow(); }
  // A receiver that has seen the current version.
  WatchReceiver<T> subscribe() const {
    uint64_t v;
    {
      std::lock_guard lk(st_->mu);
      v = st_->version;
    }
    return WatchReceiver<T>(std::make_shared<detail::WatchCursor<T>>(st_, v));
  }
  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mu);
    return st_->receivers;
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}

  void drop() {
    if (!st_) return;
    detail::Wakes wakes;
    std::lock_guard lk(st_->mu);
    st_->sender_alive = false;
    st_->wake_all(st_->waiters, wakes);
  }

  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& o)
      : cur_(std::make_shared<detail::WatchCursor<T>>(o.cur_->st, o.cur_->seen)) {}
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(cur_, o.cur_);
    return *this;
  }

  // The current value, without marking it seen.
  std::shared_ptr<const T> borrow() const { return cur_->st->borrow(); }
  T get() const { return *borrow(); }
  // Waits for a version newer than the last seen and marks it seen; kind
  // `closed` when the sender is gone and nothing newer is left.
  // Cancellation throws and marks nothing.
  Task<base::Result<void, RecvError>> changed() { return detail::watch_changed<T>(cur_); }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchCursor<T>> cur) : cur_(std::move(cur)) {}

  std::shared_ptr<detail::WatchCursor<T>> cur_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> tx(st);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace zav::rt
