// Awaitables: core work run on the module's shared runtime, delivered to
// asyncio as a future of the caller's running loop.
//
//   return awaitable(do_work(node, args), [](Result r) -> py::object { ... });
//
// At the call (interpreter lock held) the running loop and the current
// contextvars context are captured and the future is made with
// `loop.create_future()`; without a running loop asyncio's RuntimeError is
// raised and no work starts. The work starts at once as a task on the shared
// runtime and runs to its end even if nobody awaits the future. Its result is
// converted to Python on a blocking-pool thread (never on a runtime worker,
// which must not wait for the interpreter lock) and set on the future on the
// loop's own thread through `loop.call_soon_threadsafe`, in the captured
// context, unless the future is already done. Cancelling the future aborts
// the task at its current wait. A fault escaping the work (an exception that
// is not a cancellation) completes the future with RuntimeError "async task
// panicked: <text>". When the loop has closed before completion, the outcome
// is dropped.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <utility>

#include "rt/runtime.h"
#include "rt/task.h"

namespace zav::python {

namespace py = pybind11;

// Builds the shared runtime (threads named "zav-py-async") on the first call
// in the process; later calls reuse it. It is never shut down: it lives until
// the process ends. Raises RuntimeError "async bridge init: <reason>" when it
// cannot be built. Interpreter lock held.
void init_shared_runtime();

// The shared runtime; null before init_shared_runtime. Safe from any thread.
[[nodiscard]] std::shared_ptr<rt::Runtime> shared_runtime();

// Options for the runtime of one mesh node (`ZavZura`), threads named
// `name`. See bridge.cpp for how its threads are counted. Safe from any
// thread.
[[nodiscard]] rt::RuntimeOptions mesh_runtime_options(std::string name);

// Turns the finished work into a Python object: returns the value, or raises
// (throws py::error_already_set, e.g. via python::raise) for an error. Called
// once, on a blocking-pool thread, with the interpreter lock held.
using Deliver = std::move_only_function<py::object()>;

// The asyncio future for `work`. Interpreter lock held.
[[nodiscard]] py::object spawn_awaitable(rt::Task<Deliver> work);

namespace detail {
template <class T, class Convert>
rt::Task<Deliver> then_convert(rt::Task<T> work, Convert convert) {
  T value = co_await std::move(work);
  co_return Deliver([value = std::move(value), convert = std::move(convert)]() mutable -> py::object {
    return convert(std::move(value));
  });
}
}  // namespace detail

// `convert(T&&) -> py::object` runs as a Deliver. T and Convert must hold no
// Python objects: they are created and destroyed on runtime threads.
template <class T, class Convert>
[[nodiscard]] py::object awaitable(rt::Task<T> work, Convert convert) {
  return spawn_awaitable(detail::then_convert<T, Convert>(std::move(work), std::move(convert)));
}

}  // namespace zav::python
