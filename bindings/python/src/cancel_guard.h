// GuardedRuntime: a runtime that a Python object owns and that may be
// released on any thread. Released on a thread inside some runtime, it stops
// in the background instead of joining its own threads; released anywhere
// else, it stops in place and waits for them.
//
// Shared by std::shared_ptr among the objects that use the runtime; the
// runtime goes with the last holder. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "gil.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace zav::python {

namespace py = pybind11;

class GuardedRuntime {
 public:
  explicit GuardedRuntime(std::shared_ptr<rt::Runtime> runtime) : runtime_(std::move(runtime)) {}
  GuardedRuntime(const GuardedRuntime&) = delete;
  GuardedRuntime& operator=(const GuardedRuntime&) = delete;
  // rt::Runtime's own shutdown already tells the two cases apart.
  ~GuardedRuntime() = default;

  [[nodiscard]] const std::shared_ptr<rt::Runtime>& get() const { return runtime_; }

 private:
  std::shared_ptr<rt::Runtime> runtime_;
};

}  // namespace zav::python

namespace zav::python {

// Holds the concurrent future of a coroutine running on the asyncio
// dispatcher and cancels it when released still armed, so that the core
// giving up on a Python coroutine stops it.
//
// Released on any thread. With the interpreter lock held it cancels at once;
// on a runtime reactor thread (which must never wait for that lock) it hands
// the cancel to the shared runtime's blocking pool; on any other thread it
// attaches for the call. Once the interpreter is closing it leaks the future
// instead. An exception from `cancel()` is discarded. Not thread-safe.
class CoroCancelGuard {
 public:
  CoroCancelGuard() = default;
  explicit CoroCancelGuard(py::object future) : future_(std::move(future)) {}
  CoroCancelGuard(CoroCancelGuard&&) noexcept = default;
  CoroCancelGuard& operator=(CoroCancelGuard&&) = delete;
  CoroCancelGuard(const CoroCancelGuard&) = delete;
  ~CoroCancelGuard();

  // Lets the future go without cancelling it.
  void disarm() noexcept { future_.reset(); }
  [[nodiscard]] bool armed() const noexcept { return static_cast<bool>(future_); }

 private:
  PyRef future_;
};

}  // namespace zav::python

namespace zav::python {

// What a CancelGuard cancels through: the mesh node's cancel entry point,
// which marks the call's token cancelled and wakes its waiter. It cannot
// fail, and a token it has not seen yet is recorded as cancelled.
class CallCanceller {
 public:
  virtual ~CallCanceller() = default;
  virtual void cancel(uint64_t call_id) noexcept = 0;
};

// A fresh cancel token from the process-wide counter; never 0, which names
// no call. Safe for concurrent use.
[[nodiscard]] uint64_t next_cancel_token() noexcept;

// Cancels `call_id` on `node` when released while armed. Never touches the
// interpreter. Not thread-safe.
class CancelGuard {
 public:
  CancelGuard(std::shared_ptr<CallCanceller> node, uint64_t call_id) : node_(std::move(node)), call_id_(call_id) {}
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  ~CancelGuard() {
    if (armed_ && node_) node_->cancel(call_id_);
  }
  void disarm() noexcept { armed_ = false; }

 private:
  std::shared_ptr<CallCanceller> node_;
  uint64_t call_id_;
  bool armed_ = true;
};

// `inner`'s outcome, unchanged. The guard is made when the task first runs,
// so a task dropped before it ever ran cancels nothing; one dropped while
// `inner` is pending cancels the call (the whole call, for a step of a
// streaming call). `node` stays alive until the task ends.
template <class T>
rt::Task<T> await_with_cancel(std::shared_ptr<CallCanceller> node, uint64_t call_id, rt::Task<T> inner) {
  CancelGuard guard(std::move(node), call_id);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(inner);
    guard.disarm();
  } else {
    T value = co_await std::move(inner);
    guard.disarm();
    co_return value;
  }
}

// The same, for one step of a call that is already open: `call_id` is that
// call's token.
template <class T>
rt::Task<T> await_with_existing_token(std::shared_ptr<CallCanceller> node, uint64_t call_id, rt::Task<T> inner) {
  return await_with_cancel<T>(std::move(node), call_id, std::move(inner));
}

// `_testing` hooks driving a guarded step from Python.
void add_cancel_guard_testing(py::module_& testing);

}  // namespace zav::python
