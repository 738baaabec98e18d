// Multi-producer, single-consumer channels.
//
// `mpsc::bounded<T>(cap)` holds at most `cap` messages: `send` waits for room
// (senders are served in arrival order) and `try_send` hands the message back
// when full or closed. `mpsc::unbounded<T>()` never waits: its `send` is a
// plain call, usable where awaiting is not possible (destructors).
//
// The channel closes when the last sender goes or the receiver calls
// `close()`; the receiver still gets the messages already queued, then
// `recv` yields nullopt. Dropping the receiver drops the queued messages and
// makes every send hand its message back.
//
// Senders are copyable (a copy is another producer) and safe to use from
// many threads; the receiver is confined to one owner.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "rt/asio.h"
#include "rt/channel_error.h"
#include "rt/detail/wait.h"
#include "rt/semaphore.h"

namespace zav::rt::mpsc {

template <class T>
class Sender;
template <class T>
class UnboundedSender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t cap);
template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded();

namespace detail {

using rt::detail::Waiter;
using rt::detail::WaitList;
using rt::detail::Wakes;

template <class T>
class State final : public rt::detail::WaitOwner {
 public:
  // `cap` 0: unbounded.
  explicit State(std::size_t cap) : bounded(cap != 0), room(cap) {}

  const bool bounded;
  Semaphore room;               // free slots, bounded channels only
  std::deque<T> queue;          // under mu
  std::size_t senders = 1;      // under mu
  bool closed = false;          // under mu
  bool receiver_alive = true;   // under mu
  WaitList receivers;           // under mu

  // Queues `value` unless closed; on refusal `value` is left in place.
  bool push(T& value) {
    Wakes wakes;
    std::lock_guard lk(mu);
    if (closed) return false;
    queue.push_back(std::move(value));
    wake_front(receivers, wakes);
    return true;
  }
  void close() {
    Wakes wakes;
    {
      std::lock_guard lk(mu);
      closed = true;
      wake_all(receivers, wakes);
    }
    if (bounded) room.close();
  }
  std::optional<T> pop_locked() {
    if (queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue.front()));
    queue.pop_front();
    return v;
  }
  void returned_room() {
    if (bounded) room.add_permits(1);
  }
  void add_sender() {
    std::lock_guard lk(mu);
    ++senders;
  }
  void drop_sender() {
    bool last;
    {
      std::lock_guard lk(mu);
      last = --senders == 0;
    }
    if (last) close();
  }
  void drop_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lk(mu);
      receiver_alive = false;
      dropped.swap(queue);
    }
    close();
  }
};

template <class T>
Task<base::Result<void, SendError<T>>> send(std::shared_ptr<State<T>> st, T value) {
  auto slot = co_await st->room.acquire(1);
  if (!slot) co_return base::fail(SendError<T>{std::move(value)});
  // The slot travels with the message and comes back when it is received.
  slot->forget();
  if (!st->push(value)) co_return base::fail(SendError<T>{std::move(value)});
  co_return base::Result<void, SendError<T>>{};
}

template <class T>
Task<std::optional<T>> recv(std::shared_ptr<State<T>> st) {
  for (;;) {
    Waiter w;
    {
      std::unique_lock lk(st->mu);
      if (auto v = st->pop_locked()) {
        lk.unlock();
        st->returned_room();
        co_return v;
      }
      if (st->closed) co_return std::nullopt;
      st->enqueue(st->receivers, w);
    }
    co_await rt::detail::park(*st, w);
    // A cancellation that raced the wake leaves the message queued.
    throw_if_cancelled(co_await this_task::cancellation_state);
    w.consume();
  }
}

}  // namespace detail

// Producer end of a bounded channel.
template <class T>
class Sender {
 public:
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) st_->add_sender();
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() {
    if (st_) st_->drop_sender();
  }

  // Waits for room, then queues `value`; hands it back once closed.
  // Cancellation throws and drops `value`.
  Task<base::Result<void, SendError<T>>> send(T value) const {
    return detail::send<T>(st_, std::move(value));
  }
  // Never waits: kind `full` when no room is free (or earlier senders are
  // still waiting for it), kind `closed` once closed.
  base::Result<void, TrySendError<T>> try_send(T value) const {
    auto slot = st_->room.try_acquire(1);
    if (!slot) {
      auto kind = slot.error().kind == SemaphoreErrorKind::closed ? TrySendErrorKind::closed
                                                                  : TrySendErrorKind::full;
      return base::fail(TrySendError<T>{kind, std::move(value)});
    }
    slot->forget();
    if (!st_->push(value)) return base::fail(TrySendError<T>{TrySendErrorKind::closed, std::move(value)});
    return {};
  }
  bool is_closed() const {
    std::lock_guard lk(st_->mu);
    return st_->closed;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t cap);
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

  std::shared_ptr<detail::State<T>> st_;
};

// Producer end of an unbounded channel.
template <class T>
class UnboundedSender {
 public:
  UnboundedSender(const UnboundedSender& o) : st_(o.st_) {
    if (st_) st_->add_sender();
  }
  UnboundedSender(UnboundedSender&&) noexcept = default;
  UnboundedSender& operator=(UnboundedSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~UnboundedSender() {
    if (st_) st_->drop_sender();
  }

  // Queues `value` at once; hands it back once closed.
  base::Result<void, SendError<T>> send(T value) const {
    if (!st_->push(value)) return base::fail(SendError<T>{std::move(value)});
    return {};
  }
  bool is_closed() const {
    std::lock_guard lk(st_->mu);
    return st_->closed;
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded();
  explicit UnboundedSender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Receiver() {
    if (st_) st_->drop_receiver();
  }

  // The next message; nullopt once closed and drained. Cancellation throws
  // and leaves the messages queued.
  Task<std::optional<T>> recv() { return detail::recv<T>(st_); }
  // Kind `empty` when nothing is queued, `closed` once closed and drained.
  base::Result<T, RecvError> try_recv() {
    std::unique_lock lk(st_->mu);
    if (auto v = st_->pop_locked()) {
      lk.unlock();
      st_->returned_room();
      return std::move(*v);
    }
    return base::fail(RecvError{st_->closed ? RecvErrorKind::closed : RecvErrorKind::empty});
  }
  // Refuses further sends; queued messages can still be received.
  void close() { st_->close(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t cap);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded();
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

  std::shared_ptr<detail::State<T>> st_;
};

// `cap` must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t cap) {
  if (cap == 0) base::fatal("rt: mpsc::bounded needs a capacity of at least 1");
  auto st = std::make_shared<detail::State<T>>(cap);
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded() {
  auto st = std::make_shared<detail::State<T>>(0);
  return {UnboundedSender<T>(st), Receiver<T>(st)};
}

}  // namespace zav::rt::mpsc
