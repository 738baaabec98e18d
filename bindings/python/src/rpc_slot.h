// CallSlot: where a blocking Python call object keeps its core call (or
// stream) while no operation uses it.
//
// An operation takes the call out, waits with no lock held and then puts
// it back or lets it go; while it is out, every other operation finds the
// slot empty and fails at once instead of queueing. `close()` latches the
// slot shut: it releases a call that is in, and wakes the operation that
// holds one out, which races its wait against that wake-up and releases
// the call instead of putting it back. So a close always ends the call,
// whichever thread holds it.
//
// Shared by std::shared_ptr between the Python object and the operations in
// flight. Safe for concurrent use; the mutex is held only to move the call
// in or out, never across a wait.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "rt/notify.h"
#include "rt/select.h"

namespace zav::python {

template <class T>
class CallSlot {
 public:
  explicit CallSlot(T value) : held_(std::move(value)) {}
  CallSlot(const CallSlot&) = delete;
  CallSlot& operator=(const CallSlot&) = delete;

  // A call taken out, with the wait that a close wakes; `call` is empty
  // when the slot was (in use, closed or done).
  struct Taken {
    std::optional<T> call;
    rt::Notified closing;
  };

  // On the operation's task: the close wait is prepared before the slot is
  // read, so a close in between is seen.
  [[nodiscard]] Taken take() {
    rt::Notified closing = closing_.prepare();
    std::lock_guard lock(mu_);
    if (closed_ || done_ || !held_) return Taken{std::nullopt, std::move(closing)};
    std::optional<T> out = std::move(held_);
    held_.reset();
    return Taken{std::move(out), std::move(closing)};
  }

  // Takes the call out for good, without waiting (no close can interrupt
  // what follows); empty when the slot holds none.
  [[nodiscard]] std::optional<T> take_for_good() {
    std::lock_guard lock(mu_);
    if (closed_ || done_ || !held_) return std::nullopt;
    done_ = true;
    std::optional<T> out = std::move(held_);
    held_.reset();
    return out;
  }

  // Returns the call; once the slot is closed the call is released here.
  void put_back(T value) {
    std::optional<T> drop;
    {
      std::lock_guard lock(mu_);
      if (closed_ || done_) {
        drop.emplace(std::move(value));
      } else {
        held_.emplace(std::move(value));
      }
    }
  }

  // The call ended for good (its end, an error, a finish): nothing will be
  // put back. Idempotent.
  void mark_done() {
    std::lock_guard lock(mu_);
    done_ = true;
  }

  // Latches the slot shut, releases a call that is in (with the slot
  // locked, as the release never waits) and wakes an operation holding one
  // out. Idempotent.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      held_.reset();
    }
    closing_.notify_waiters();
  }

  // Not closed and not done: the call is in the slot or in use.
  [[nodiscard]] bool alive() const {
    std::lock_guard lock(mu_);
    return !closed_ && !done_;
  }
  [[nodiscard]] bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Runs `f(T&)` on the call while it is in the slot, under the lock;
  // false when it is not in. `f` must not wait.
  template <class F>
  bool with_held(F&& f) {
    std::lock_guard lock(mu_);
    if (!held_) return false;
    f(*held_);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> held_;  // under mu_
  bool closed_ = false;    // under mu_
  bool done_ = false;      // under mu_
  rt::Notify closing_;
};

// `op`'s value, or nothing when the slot was closed first (`op` is then
// cancelled and has finished).
template <class T>
rt::Task<std::optional<rt::Value<T>>> unless_closed(rt::Notified closing, rt::Task<T> op) {
  return rt::until_notified<T>(std::move(closing), std::move(op));
}

}  // namespace zav::python
