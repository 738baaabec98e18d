#include "dispatcher.h"

#include <pybind11/eval.h>

#include <mutex>
#include <optional>
#include <utility>

#include "bridge.h"
#include "rt/time.h"

namespace zav::python {
namespace {

constexpr const char* kBootstrap = R"(import asyncio
import threading

_loop = asyncio.new_event_loop()


def _runner():
    asyncio.set_event_loop(_loop)
    _loop.run_forever()


threading.Thread(target=_runner, daemon=True, name="zav-py-async-dispatcher").start()
)";

// DISPATCHER_LOOP: set once, never emptied; read and written with the lock
// held.
PyObject* g_loop = nullptr;

py::object dispatcher_loop() {
  if (g_loop != nullptr) return py::reinterpret_borrow<py::object>(g_loop);
  // A namespace of its own, so nothing of the script reaches __main__.
  py::dict scope;
  if (!scope.contains("__builtins__")) scope["__builtins__"] = py::module_::import("builtins");
  py::exec(kBootstrap, scope, scope);
  if (!scope.contains("_loop")) throw std::runtime_error("dispatcher_locals: _loop not captured by bootstrap script");
  py::object loop = scope["_loop"];
  // Starting the thread lets other threads run: one of them may have
  // stored a loop first. Only that one is ever used; this one stops.
  if (g_loop == nullptr) {
    g_loop = loop.release().ptr();
  } else {
    loop.attr("call_soon_threadsafe")(loop.attr("stop"));
  }
  if (g_loop == nullptr) throw std::runtime_error("just set");
  return py::reinterpret_borrow<py::object>(g_loop);
}

struct SenderSlot {
  std::mutex mu;
  std::optional<rt::OneshotSender<DispatchOutcome>> sender;
};

// The done callback: with the lock held, where the concurrent future
// completes.
void deliver(const std::shared_ptr<SenderSlot>& slot, py::handle future) {
  DispatchOutcome out;
  try {
    int cancelled = PyObject_IsTrue(future.attr("cancelled")().ptr());
    if (cancelled < 0) throw py::error_already_set();
    if (cancelled) {
      out.runtime_error = "async handler coroutine was cancelled";
    } else {
      py::object exc = future.attr("exception")();
      if (!exc.is_none()) {
        out.error = PyRef(std::move(exc));
      } else {
        out.value = PyRef(future.attr("result")());
      }
    }
  } catch (py::error_already_set& e) {
    out = DispatchOutcome{};
    out.error = PyRef(e.value());
  }
  std::optional<rt::OneshotSender<DispatchOutcome>> sender;
  {
    std::lock_guard lock(slot->mu);
    sender = std::exchange(slot->sender, std::nullopt);
  }
  // A receiver that is gone hands the outcome back; it is released here.
  if (sender) (void)sender->send(std::move(out));
}

}  // namespace

rt::Task<DispatchOutcome> PendingDispatch::wait(PendingDispatch self) {
  auto r = co_await self.rx_.recv();
  if (!r) {
    // The callback went without sending; the guard still holds the future
    // and cancels it when this frame ends.
    DispatchOutcome out;
    out.runtime_error = "async handler dispatcher channel closed before result";
    co_return out;
  }
  self.guard_.disarm();
  co_return std::move(*r);
}

PendingDispatch dispatch_handler_coro(py::object coroutine) {
  py::object loop = dispatcher_loop();
  py::object future = py::module_::import("asyncio").attr("run_coroutine_threadsafe")(std::move(coroutine), loop);
  auto [tx, rx] = rt::oneshot<DispatchOutcome>();
  auto slot = std::make_shared<SenderSlot>();
  slot->sender.emplace(std::move(tx));
  future.attr("add_done_callback")(py::cpp_function([slot](py::handle f) { deliver(slot, f); }));
  return PendingDispatch(std::move(rx), CoroCancelGuard(std::move(future)));
}

py::object take_outcome(DispatchOutcome outcome) {
  if (!outcome.runtime_error.empty()) throw std::runtime_error(outcome.runtime_error);
  if (outcome.error) {
    py::object exc = outcome.error.take();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
  }
  return outcome.value ? outcome.value.take() : py::none();
}

namespace {

// Dispatches `coro` and waits for it without the lock; with `timeout_ms`
// the wait is abandoned after that long, which cancels the coroutine, and
// TimeoutError is raised.
py::object dispatch_wait(py::object coro, py::handle timeout_ms) {
  std::optional<uint64_t> limit;
  if (!timeout_ms.is_none()) limit = timeout_ms.cast<uint64_t>();
  PendingDispatch pending = dispatch_handler_coro(std::move(coro));
  auto work = [](PendingDispatch p, std::optional<uint64_t> ms) -> rt::Task<std::optional<DispatchOutcome>> {
    if (!ms) co_return co_await PendingDispatch::wait(std::move(p));
    auto r = co_await rt::timeout(base::Duration::from_millis(*ms), PendingDispatch::wait(std::move(p)));
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  };
  std::optional<base::Result<std::optional<DispatchOutcome>, rt::BlockOnError>> r;
  {
    py::gil_scoped_release unlocked;
    r.emplace(rt::block_on(shared_runtime(), work(std::move(pending), limit)));
  }
  if (!*r) throw std::runtime_error((*r).error().to_string());
  if (!**r) {
    PyErr_SetString(PyExc_TimeoutError, "deadline has elapsed");
    throw py::error_already_set();
  }
  return take_outcome(std::move(***r));
}

}  // namespace

void add_dispatch_testing(py::module_& testing) {
  testing.def("dispatch_wait", &dispatch_wait, py::arg("coro"), py::arg("timeout_ms") = py::none(),
              "dispatch_wait(coro, timeout_ms=None)\n--\n\n"
              "Run `coro` on the dispatcher loop and wait for its outcome.");
}

}  // namespace zav::python
