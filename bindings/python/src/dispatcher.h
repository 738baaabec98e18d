// Running Python coroutines for the core: one process-wide asyncio loop on
// the daemon thread "zav-py-async-dispatcher", started at the first dispatch.
//
//   PendingDispatch p = dispatch_handler_coro(handler(args));  // lock held
//   DispatchOutcome out = co_await PendingDispatch::wait(std::move(p));
//   ... later, lock held: py::object v = take_outcome(std::move(out));
//
// The wait runs on the runtime without the interpreter lock. Dropping it
// before it completes cancels the coroutine's task on the loop.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "cancel_guard.h"
#include "gil.h"
#include "rt/oneshot.h"
#include "rt/task.h"

namespace zav::python {

namespace py = pybind11;

// The coroutine's return value, the exception it raised, or a RuntimeError
// to be raised with `runtime_error` as its message.
struct DispatchOutcome {
  PyRef value;
  PyRef error;
  std::string runtime_error;
};

class PendingDispatch {
 public:
  PendingDispatch(rt::OneshotReceiver<DispatchOutcome> rx, CoroCancelGuard guard)
      : rx_(std::move(rx)), guard_(std::move(guard)) {}
  PendingDispatch(PendingDispatch&&) noexcept = default;

  // Yields the outcome once the coroutine is done. May be dropped (its task
  // cancelled) at any point: the guard then cancels the coroutine.
  static rt::Task<DispatchOutcome> wait(PendingDispatch self);

 private:
  rt::OneshotReceiver<DispatchOutcome> rx_;
  CoroCancelGuard guard_;
};

// Schedules `coroutine` on the dispatcher loop, creating the loop and its
// thread at the first call. Lock held; a failure raises at once (throws
// py::error_already_set) and the coroutine never runs.
[[nodiscard]] PendingDispatch dispatch_handler_coro(py::object coroutine);

// The value, or raises the outcome's exception. Lock held.
py::object take_outcome(DispatchOutcome outcome);

// `_testing` hooks driving a dispatch from Python.
void add_dispatch_testing(py::module_& testing);

}  // namespace zav::python
