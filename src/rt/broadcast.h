// A broadcast channel: every receiver sees every message sent after it
// subscribed, in order.
//
// The channel keeps the last `cap` messages. A receiver that falls further
// behind gets kind `lagged` with the number of messages it missed, and its
// next receive yields the oldest message still kept. Sending never waits.
// When the last sender goes, receivers get what is left, then kind `closed`.
//
// Senders are copyable and safe to use from many threads; each receiver is
// confined to one owner. Messages are copied to each receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rt/asio.h"
#include "rt/channel_error.h"
#include "rt/detail/wait.h"

namespace zav::rt {

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t cap);

namespace detail {

template <class T>
class BroadcastState final : public WaitOwner {
 public:
  explicit BroadcastState(std::size_t cap) : ring(cap) {}

  std::vector<std::optional<T>> ring;  // under mu; message `seq` at seq % size
  uint64_t tail = 0;                   // under mu; seq of the next message
  std::size_t senders = 1;             // under mu
  std::size_t receivers = 0;           // under mu
  WaitList waiters;                    // under mu

  uint64_t oldest_locked() const { return tail > ring.size() ? tail - ring.size() : 0; }

  // Under mu: the next message for a receiver at `next`, if one is kept.
  std::optional<base::Result<T, RecvError>> take_locked(uint64_t& next) {
    if (next >= tail) {
      if (senders == 0) return base::Result<T, RecvError>(base::fail(RecvError{RecvErrorKind::closed}));
      return std::nullopt;
    }
    uint64_t oldest = oldest_locked();
    if (next < oldest) {
      uint64_t skipped = oldest - next;
      next = oldest;
      return base::Result<T, RecvError>(base::fail(RecvError{RecvErrorKind::lagged, skipped}));
    }
    const T& v = *ring[next % ring.size()];
    ++next;
    return base::Result<T, RecvError>(v);
  }
};

template <class T>
struct BroadcastCursor {
  BroadcastCursor(std::shared_ptr<BroadcastState<T>> st, uint64_t next)
      : st(std::move(st)), next(next) {}
  ~BroadcastCursor() {
    std::lock_guard lk(st->mu);
    --st->receivers;
  }
  std::shared_ptr<BroadcastState<T>> st;
  uint64_t next;  // confined to the receiver's owner
};

template <class T>
Task<base::Result<T, RecvError>> broadcast_recv(std::shared_ptr<BroadcastCursor<T>> cur) {
  auto& st = cur->st;
  for (;;) {
    Waiter w;
    {
      std::lock_guard lk(st->mu);
      if (auto r = st->take_locked(cur->next)) co_return std::move(*r);
      st->enqueue(st->waiters, w);
    }
    co_await park(*st, w);
    throw_if_cancelled(co_await this_task::cancellation_state);
    w.consume();
  }
}

}  // namespace detail

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) {
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~BroadcastSender() {
    if (!st_) return;
    detail::Wakes wakes;
    std::lock_guard lk(st_->mu);
    if (--st_->senders == 0) st_->wake_all(st_->waiters, wakes);
  }

  // Yields the number of receivers the message went to; hands it back when
  // there are none.
  base::Result<std::size_t, SendError<T>> send(T value) const {
    std::optional<T> evicted;
    detail::Wakes wakes;
    std::lock_guard lk(st_->mu);
    if (st_->receivers == 0) return base::fail(SendError<T>{std::move(value)});
    auto& slot = st_->ring[st_->tail % st_->ring.size()];
    evicted = std::move(slot);
    slot.emplace(std::move(value));
    ++st_->tail;
    st_->wake_all(st_->waiters, wakes);
    return st_->receivers;
  }
  // A receiver of the messages sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lk(st_->mu);
    ++st_->receivers;
    return BroadcastReceiver<T>(std::make_shared<detail::BroadcastCursor<T>>(st_, st_->tail));
  }
  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mu);
    return st_->receivers;
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t cap);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {}

  std::shared_ptr<detail::BroadcastState<T>> st_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;

  // The next message; kind `lagged` when messages were lost to this
  // receiver (the next call yields the oldest kept), `closed` once every
  // sender is gone and the rest was received. Cancellation throws and
  // consumes nothing.
  Task<base::Result<T, RecvError>> recv() { return detail::broadcast_recv<T>(cur_); }
  // As `recv`, with kind `empty` instead of waiting.
  base::Result<T, RecvError> try_recv() {
    std::lock_guard lk(cur_->st->mu);
    if (auto r = cur_->st->take_locked(cur_->next)) return std::move(*r);
    return base::fail(RecvError{RecvErrorKind::empty});
  }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t cap);
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCursor<T>> cur) : cur_(std::move(cur)) {}

  std::shared_ptr<detail::BroadcastCursor<T>> cur_;
};

// `cap` must be at least 1.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t cap) {
  if (cap == 0) base::fatal("rt: broadcast needs a capacity of at least 1");
  auto st = std::make_shared<detail::BroadcastState<T>>(cap);
  BroadcastSender<T> tx(st);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace zav::rt
