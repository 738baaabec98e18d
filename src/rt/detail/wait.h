// Parking coroutines on the primitives of this layer.
// A Waiter is used for one wait; a coroutine that waits again makes a new one.
//
// A primitive's shared state derives from `WaitOwner` and keeps its waiting
// coroutines in `WaitList`s. A `Waiter` lives in the frame of the coroutine
// that waits and is linked into a list while queued. Waking only marks the
// waiter and posts its resumption to the waiter's own executor; what the wait
// was for (a message, a permit) is taken by the coroutine after it resumes,
// under the owner's lock, so a wait that is cancelled after being woken
// leaves the thing where it was (or gives it back through `on_unconsumed`).
//
// Invariants, all under `WaitOwner::mu`:
// - a waiter is in at most one list, and `status == queued` exactly then;
// - a waiter's handler is stored only while queued; it is taken out by
//   whoever unqueues it (wake, cancel, leave) and invoked outside the lock
//   through a post to its executor, which first disconnects the cancellation
//   slot there, so the cancellation handler never runs after completion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "rt/asio.h"

namespace zav::rt::detail {

// A parked completion handler of signature void(error_code), type-erased.
class Wake {
 public:
  Wake() = default;
  template <class Handler>
  explicit Wake(Handler&& h) : impl_(new Impl<std::decay_t<Handler>>(std::forward<Handler>(h))) {}
  // For a handler without an executor of its own (one operation of a
  // parallel group): it completes on `ex`.
  template <class Handler>
  Wake(Handler&& h, Executor ex)
      : impl_(new Impl<std::decay_t<Handler>, Executor>(std::forward<Handler>(h), std::move(ex))) {}
  Wake(Wake&& o) noexcept : impl_(std::exchange(o.impl_, nullptr)) {}
  Wake& operator=(Wake&& o) noexcept {
    std::swap(impl_, o.impl_);
    return *this;
  }
  ~Wake() { delete impl_; }

  explicit operator bool() const { return impl_ != nullptr; }
  // Posts the completion to the handler's executor; consumes the handler.
  void post(ErrorCode ec) {
    Base* b = std::exchange(impl_, nullptr);
    b->post_and_delete(ec);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post_and_delete(ErrorCode ec) = 0;
  };
  template <class H, class Fallback = asio::system_executor>
  struct Impl final : Base {
    explicit Impl(H&& h, Fallback f = Fallback()) : handler(std::move(h)), fallback(std::move(f)) {}
    void post_and_delete(ErrorCode ec) override {
      auto ex = asio::get_associated_executor(handler, fallback);
      auto slot = asio::get_associated_cancellation_slot(handler);
      H h = std::move(handler);
      delete this;
      asio::post(ex, [h = std::move(h), slot, ec]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
      });
    }
    H handler;
    [[no_unique_address]] Fallback fallback;
  };

  Base* impl_ = nullptr;
};

// Completions collected under a lock and posted after it is released.
class Wakes {
 public:
  void add(Wake w) {
    if (!w) return;
    if (!first_) {
      first_ = std::move(w);
    } else {
      rest_.push_back(std::move(w));
    }
  }
  void post(ErrorCode ec = {}) {
    if (first_) first_.post(ec);
    for (auto& w : rest_) w.post(ec);
    rest_.clear();
  }
  ~Wakes() { post(); }

 private:
  Wake first_;
  std::vector<Wake> rest_;
};

class WaitOwner;
class WaitList;

class Waiter {
 public:
  enum class Status : uint8_t { idle, queued, woken, cancelled };

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  Status status() const { return status_; }
  bool woken() const { return status_ == Status::woken; }
  // The coroutine took what it was woken for; nothing to give back.
  void consume() { consumed_ = true; }

  // Primitive-specific payload, written under the owner's lock.
  uint64_t need = 0;      // permits asked for
  bool granted = false;   // what was asked for was handed over at the wake
  bool by_one = false;    // woken by a single-waiter notification
  bool closed = false;    // woken because the primitive closed

 private:
  friend class WaitList;
  friend class WaitOwner;

  WaitOwner* owner_ = nullptr;
  WaitList* list_ = nullptr;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  Status status_ = Status::idle;
  bool consumed_ = false;
  Wake handler_;
};

// Intrusive FIFO of queued waiters.
class WaitList {
 public:
  bool empty() const { return head_ == nullptr; }
  Waiter* front() const { return head_; }
  std::size_t size() const { return size_; }

 private:
  friend class WaitOwner;
  void push_back(Waiter& w);
  void remove(Waiter& w);

  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t size_ = 0;
};

class WaitOwner {
 public:
  WaitOwner() = default;
  WaitOwner(const WaitOwner&) = delete;
  WaitOwner& operator=(const WaitOwner&) = delete;
  virtual ~WaitOwner() = default;

  mutable std::mutex mu;

  // Under mu: queue `w` (idle) at the back of `list`.
  void enqueue(WaitList& list, Waiter& w);
  // Under mu: unqueue `w` as woken; its completion is added to `out`.
  void wake(Waiter& w, Wakes& out);
  // Under mu: wake the first waiter of `list`, if any.
  Waiter* wake_front(WaitList& list, Wakes& out);
  // Under mu: wake every waiter of `list`.
  void wake_all(WaitList& list, Wakes& out, bool closed = false);

 protected:
  // Under mu: `w` left its queue without being woken (cancelled or its frame
  // destroyed).
  virtual void on_unqueued(Waiter&, Wakes&) {}
  // Under mu: `w` was woken but will never consume what it was woken for.
  virtual void on_unconsumed(Waiter&, Wakes&) {}

 private:
  friend class Waiter;
  template <class>
  friend struct ParkInit;
  friend struct ParkOnInit;
  friend struct CancelWait;

  void park(Waiter& w, Wake h, asio::cancellation_slot slot);
  void cancel(Waiter& w);
  void leave(Waiter& w);
};

struct CancelWait {
  WaitOwner* owner;
  Waiter* waiter;
  void operator()(asio::cancellation_type_t type) const {
    if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none)
      owner->cancel(*waiter);
  }
};

template <class>
struct ParkInit {
  template <class Handler>
  void operator()(Handler&& h, WaitOwner* owner, Waiter* w) const {
    auto slot = asio::get_associated_cancellation_slot(h);
    owner->park(*w, Wake(std::forward<Handler>(h)), slot);
  }
};

struct ParkOnInit {
  template <class Handler>
  void operator()(Handler&& h, WaitOwner* owner, Waiter* w, Executor ex) const {
    auto slot = asio::get_associated_cancellation_slot(h);
    owner->park(*w, Wake(std::forward<Handler>(h), std::move(ex)), slot);
  }
};

// `park` as a deferred operation completing with an error code
// (operation_aborted when cancelled), for a parallel group run by a task on
// `ex`; it completes there.
template <class Deferred>
auto park_deferred(WaitOwner& owner, Waiter& w, Executor ex, Deferred token) {
  return asio::async_initiate<const Deferred&, void(ErrorCode)>(ParkOnInit{}, token, &owner, &w, std::move(ex));
}

// Suspends until `w` (queued on `owner` by the caller, or already woken) is
// woken. Cancellation unqueues the waiter and throws `operation_aborted`;
// the owner and the waiter must stay alive until the wait completes.
inline Task<void> park(WaitOwner& owner, Waiter& w) {
  return asio::async_initiate<const asio::use_awaitable_t<Executor>&, void(ErrorCode)>(
      ParkInit<void>{}, use_task, &owner, &w);
}

}  // namespace zav::rt::detail
