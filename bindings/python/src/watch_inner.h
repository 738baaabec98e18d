// The state behind every watch and tail iterator of the log and state
// classes, and its two drivers: a blocking `__next__` and an awaitable
// `__anext__`.
//
// The stream sits in a slot behind a FIFO async lock held across the wait
// for its next item, so concurrent steps take items one at a time in the
// order they got the lock. `close` never waits for the lock: it sets the
// flag and wakes every step waiting on the stream, which then lets go of
// it. A step looks at the flag before it takes the lock, prepares its
// close wait before the second look, and tests the close before the
// stream at every wake-up.
//
// An awaitable step whose future is cancelled while it waits closes the
// iterator (nobody saw what state it left). One cancelled after it took an
// item hands the item back to a one-item pending place that the next step
// takes first, so the item is not lost. Where each item is the whole
// current result (a source with `kLatestWins`), the newest item taken wins
// the place whatever order the cancellations come in; elsewhere the first
// one handed back keeps it.
//
// Nothing in the state is a Python object: it may be released on any
// thread.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "blocking_wait.h"
#include "bridge.h"
#include "cancel_guard.h"
#include "exceptions.h"
#include "rt/notify.h"
#include "rt/select.h"
#include "rt/semaphore.h"

namespace zav::python {

namespace py = pybind11;

// What one step gives: an item, an error text (the stream has ended with
// it), or neither: the end.
template <class Item>
struct Pulled {
  std::optional<Item> item;
  std::optional<std::string> error;
};

// `Source` has `rt::Task<Pulled<Item>> pull()`: its next item, its final
// error, or its end.
namespace detail {
template <class Source>
constexpr bool latest_wins() {
  if constexpr (requires { Source::kLatestWins; }) {
    return Source::kLatestWins;
  } else {
    return false;
  }
}
}  // namespace detail

template <class Source, class Item>
struct WatchIterInner {
  explicit WatchIterInner(Source s) : stream(std::move(s)) {}
  WatchIterInner(const WatchIterInner&) = delete;
  WatchIterInner& operator=(const WatchIterInner&) = delete;

  void close() noexcept {
    closed.store(true, std::memory_order_release);
    closing.notify_waiters();
  }
  [[nodiscard]] bool is_closed() const noexcept { return closed.load(std::memory_order_acquire); }

  // `number`: the item's place in the order the stream gave items.
  void put_back(Item item, uint64_t number) {
    std::lock_guard lk(pending_mu);
    if (!pending || (detail::latest_wins<Source>() && number > pending_number)) {
      pending = std::move(item);
      pending_number = number;
    }
  }
  [[nodiscard]] std::optional<Item> take_pending(uint64_t& number) {
    std::lock_guard lk(pending_mu);
    number = pending_number;
    return std::exchange(pending, std::nullopt);
  }

  rt::AsyncMutex slot;
  std::optional<Source> stream;  // under `slot`; empty once released
  rt::Notify closing;
  std::atomic<bool> closed{false};
  std::mutex pending_mu;
  std::optional<Item> pending;  // under pending_mu
  uint64_t pending_number = 0;  // under pending_mu
  uint64_t taken = 0;           // under `slot`: items the stream has given
};

// Who owns the item an awaitable step took: the step's future once it has
// a result, or the iterator again once the future was cancelled. Shared by
// the step and the future's done callback.
template <class Source, class Item>
class StepTicket {
 public:
  using Inner = WatchIterInner<Source, Item>;

  // The step took `item`.
  void took(const std::shared_ptr<Inner>& inner, const Item& item, uint64_t number) {
    std::lock_guard lk(mu_);
    if (cancelled_) {
      inner->put_back(item, number);
      return;
    }
    inner_ = inner;
    item_ = item;
    number_ = number;
  }
  // The future is done: cancelled (the item goes back), or settled.
  void done(bool cancelled) {
    std::optional<Item> back;
    std::shared_ptr<Inner> inner;
    {
      std::lock_guard lk(mu_);
      cancelled_ = cancelled;
      back = std::exchange(item_, std::nullopt);
      inner = std::exchange(inner_, nullptr);
    }
    if (cancelled && back && inner) inner->put_back(std::move(*back), number_);
  }

 private:
  std::mutex mu_;
  bool cancelled_ = false;           // under mu_
  std::optional<Item> item_;         // under mu_
  std::shared_ptr<Inner> inner_;     // under mu_
  uint64_t number_ = 0;              // under mu_
};

namespace detail {

// Closes the iterator unless the step it guards completed.
template <class Inner>
class CloseUnlessDone {
 public:
  CloseUnlessDone(Inner& inner, bool armed) : inner_(inner), armed_(armed) {}
  CloseUnlessDone(const CloseUnlessDone&) = delete;
  CloseUnlessDone& operator=(const CloseUnlessDone&) = delete;
  ~CloseUnlessDone() {
    if (armed_) inner_.close();
  }
  void disarm() noexcept { armed_ = false; }

 private:
  Inner& inner_;
  bool armed_;
};

// Blocks a delivery while a test holds deliveries back (the `_testing` hook
// below), with the interpreter lock let go. Lock held.
void watch_delivery_gate();

}  // namespace detail

// One step. `close_if_dropped`: a step dropped before it completes closes
// the iterator (the awaitable driver).
template <class Source, class Item>
rt::Task<Pulled<Item>> pull_step(std::shared_ptr<WatchIterInner<Source, Item>> inner,
                                 std::shared_ptr<StepTicket<Source, Item>> ticket, bool close_if_dropped) {
  // Declared first so that it unlocks last: the iterator is already closed
  // when the next step gets the lock after a dropped one.
  std::optional<rt::MutexGuard> lock;
  detail::CloseUnlessDone<WatchIterInner<Source, Item>> guard(*inner, close_if_dropped);
  if (inner->is_closed()) {
    guard.disarm();
    co_return Pulled<Item>{};
  }
  lock.emplace(co_await inner->slot.lock());
  uint64_t number = 0;
  if (auto back = inner->take_pending(number)) {
    if (ticket) ticket->took(inner, *back, number);
    guard.disarm();
    co_return Pulled<Item>{std::move(back), std::nullopt};
  }
  if (!inner->stream) {
    guard.disarm();
    co_return Pulled<Item>{};
  }
  // Registered before the second look at the flag, so a close in between
  // still wakes this wait.
  rt::Notified woken = inner->closing.prepare();
  if (inner->is_closed()) {
    inner->stream.reset();
    guard.disarm();
    co_return Pulled<Item>{};
  }
  auto got = co_await rt::until_notified(std::move(woken), inner->stream->pull());
  if (!got || inner->is_closed()) {  // a close wins over a ready item
    inner->stream.reset();
    guard.disarm();
    co_return Pulled<Item>{};
  }
  Pulled<Item> out = std::move(*got);
  if (!out.item) inner->stream.reset();  // the end, or its final error
  if (out.item) {
    number = ++inner->taken;
    if (ticket) ticket->took(inner, *out.item, number);
  }
  guard.disarm();
  co_return out;
}

// The blocking `__next__`: waits with the interpreter lock let go, waking
// to run signal handlers (Ctrl-C ends the wait with KeyboardInterrupt).
// `on_item(Item&&)` returns the Python value; `on_error(text)` raises.
template <class Source, class Item, class OnItem, class OnError>
py::object blocking_next(const std::shared_ptr<WatchIterInner<Source, Item>>& inner,
                         const std::shared_ptr<rt::Runtime>& runtime, OnItem on_item, OnError on_error) {
  auto waited = wait_checking_signals(runtime, pull_step<Source, Item>(inner, nullptr, false), {}, Gil::release);
  if (waited.end != WaitEnd::finished) throw py::error_already_set();
  auto& outcome = *waited.outcome;
  if (!outcome) raise(PyExc_RuntimeError, outcome.error().to_string());
  Pulled<Item>& p = *outcome;
  if (p.item) return on_item(std::move(*p.item));
  if (p.error) on_error(*p.error);
  PyErr_SetNone(PyExc_StopIteration);
  throw py::error_already_set();
}

// The awaitable `__anext__`. `on_item` and `on_error` as above; they run on
// a blocking-pool thread with the lock held and must hold no Python object.
template <class Source, class Item, class OnItem, class OnError>
py::object async_next(std::shared_ptr<WatchIterInner<Source, Item>> inner, OnItem on_item, OnError on_error) {
  auto ticket = std::make_shared<StepTicket<Source, Item>>();
  py::object future = awaitable(pull_step<Source, Item>(std::move(inner), ticket, true),
                                [on_item = std::move(on_item), on_error = std::move(on_error)](
                                    Pulled<Item> p) mutable -> py::object {
                                  detail::watch_delivery_gate();
                                  if (p.item) return on_item(std::move(*p.item));
                                  if (p.error) on_error(*p.error);
                                  PyErr_SetNone(PyExc_StopAsyncIteration);
                                  throw py::error_already_set();
                                });
  future.attr("add_done_callback")(py::cpp_function(
      [ticket](py::handle f) { ticket->done(f.attr("cancelled")().cast<bool>()); }));
  return future;
}

// The awaitable of `aclose`: closed at the call, then a future resolving to
// None.
[[nodiscard]] py::object closed_awaitable();

// `_testing` hooks: hold awaitable deliveries back and count the held ones.
void add_watch_testing(py::module_& testing);
// `_testing` hooks of the log file benchmarks.
void add_log_file_testing(py::module_& testing);

}  // namespace zav::python
