#include "bridge.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/cpus.h"
#include "exceptions.h"
#include "gil.h"

namespace zav::python {
namespace {

using namespace pybind11::literals;

// Set once and deliberately never released: the runtime outlives the
// interpreter, and tearing it down at exit would race threads still running.
std::atomic<std::shared_ptr<rt::Runtime>*> g_runtime{nullptr};
std::mutex g_runtime_building;

// settle(future, ok, payload), run on the loop's thread. Created once per
// process, then kept.
PyObject* g_settle = nullptr;

// What a task needs to complete its future. Its Python references are taken
// out (and released) on the blocking-pool thread that delivers; a task
// aborted before that drops them on a runtime thread, where PyRef defers the
// release.
struct Pending {
  PyRef loop;
  PyRef future;
  PyRef context;
};

// Owns the task for the future's done callback: cancelling the future aborts
// it. Touched only with the interpreter lock held.
struct Canceller {
  rt::TaskHandle<void> task;
};

std::string fault_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// Interpreter lock held.
void deliver(Pending& pending, Deliver& deliver_value) {
  py::object loop = pending.loop.take();
  py::object future = pending.future.take();
  py::object context = pending.context.take();
  bool ok = true;
  py::object payload;
  try {
    payload = deliver_value();
  } catch (py::error_already_set& e) {
    ok = false;
    payload = e.value();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    ok = false;
    payload = make_exception(PyExc_RuntimeError, "async task panicked: " + fault_text(std::current_exception()));
  }
  deliver_value = nullptr;  // its C++ state goes now, on this thread
  try {
    loop.attr("call_soon_threadsafe")(py::handle(g_settle), future, ok, payload, "context"_a = context);
  } catch (py::error_already_set&) {
    // The loop was closed: nobody can be waiting on this future any more.
  }
}

// Finished tasks waiting for their outcome to be handed to asyncio. One
// blocking-pool job at a time drains the queue under a single hold of the
// interpreter lock, so a burst of completions takes one thread, not one each.
struct Outcome {
  std::shared_ptr<Pending> pending;
  Deliver deliver;
};

struct OutcomeQueue {
  std::mutex mu;
  std::vector<Outcome> items;  // under mu
  bool draining = false;       // under mu: a drain job is queued or running
};

// Leaked like the runtime: outcomes may still be queued at exit.
OutcomeQueue& outcomes() {
  static auto* q = new OutcomeQueue;
  return *q;
}

void drain_outcomes() {
  Attach gil;
  for (;;) {
    std::vector<Outcome> batch;
    {
      std::lock_guard lock(outcomes().mu);
      batch.swap(outcomes().items);
      if (batch.empty() || !gil.attached()) outcomes().draining = false;
    }
    // Without the interpreter (it is shutting down) the outcomes are dropped
    // and PyRef leaks their Python references.
    if (!gil.attached() || batch.empty()) return;
    drain_released();
    for (Outcome& o : batch) {
      try {
        deliver(*o.pending, o.deliver);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        PyErr_Clear();
      }
    }
  }
}

// Clears the draining flag if its job is dropped unrun (a runtime that no
// longer accepts work), so a later outcome queues a new job.
struct DrainJob {
  bool ran = false;
  DrainJob() = default;
  DrainJob(DrainJob&& o) noexcept : ran(std::exchange(o.ran, true)) {}
  ~DrainJob() {
    if (ran) return;
    std::lock_guard lock(outcomes().mu);
    outcomes().draining = false;
  }
  void operator()() {
    ran = true;
    drain_outcomes();
  }
};

void queue_outcome(const std::shared_ptr<rt::Runtime>& runtime, std::shared_ptr<Pending> pending, Deliver d) {
  bool start;
  {
    std::lock_guard lock(outcomes().mu);
    outcomes().items.push_back(Outcome{std::move(pending), std::move(d)});
    start = !outcomes().draining;
    outcomes().draining = true;
  }
  if (start) rt::spawn_blocking(runtime, DrainJob{}).detach();
}

rt::Task<void> run_awaitable(std::shared_ptr<Pending> pending, rt::Task<Deliver> work,
                             std::shared_ptr<rt::Runtime> runtime) {
  Deliver d;
  std::exception_ptr fault;
  try {
    d = co_await std::move(work);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    // An abort unwinds the task; anything else is a fault to report.
    auto cs = co_await rt::this_task::cancellation_state;
    if (cs.cancelled() != rt::asio::cancellation_type::none) std::rethrow_exception(fault);
    d = [text = fault_text(fault)]() -> py::object {
      raise(PyExc_RuntimeError, "async task panicked: " + text);
    };
  }
  queue_outcome(runtime, std::move(pending), std::move(d));
}

void on_future_done(const std::shared_ptr<Canceller>& canceller, py::handle future) {
  if (future.attr("cancelled")().cast<bool>()) {
    canceller->task.abort();
  } else {
    canceller->task.detach();
  }
}

}  // namespace

void init_shared_runtime() {
  if (g_runtime.load(std::memory_order_acquire) != nullptr) return;
  {
    // Building starts threads; do it without holding the interpreter lock.
    py::gil_scoped_release unlocked;
    std::lock_guard lock(g_runtime_building);
    if (g_runtime.load(std::memory_order_acquire) == nullptr) {
      std::string failure;
      try {
        auto rt = rt::Runtime::create(rt::RuntimeOptions{.name = "zav-py-async"});
        g_runtime.store(new std::shared_ptr<rt::Runtime>(std::move(rt)), std::memory_order_release);
      } catch (const std::system_error& e) {
        failure = e.code().message();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) {
        py::gil_scoped_acquire locked;
        raise(PyExc_RuntimeError, "async bridge init: " + failure);
      }
    }
  }
  install_exit_guard();
  if (g_settle == nullptr) {
    py::cpp_function settle([](py::handle future, bool ok, py::handle payload) {
      if (future.attr("done")().cast<bool>()) return;  // cancelled meanwhile
      future.attr(ok ? "set_result" : "set_exception")(payload);
    });
    g_settle = settle.release().ptr();
  }
}

// At most two reactor threads per mesh, not one per CPU: two let a node's
// receive loop and its calls' continuations run side by side, which
// concurrent calls (asyncio at concurrency 64) need; more only add hops
// between threads that contend for one reactor, which a blocking call at
// concurrency 1 pays for on every step. Several meshes of a process still
// run side by side on threads of their own, and the work that takes time
// (Python handlers, observers, conversions) runs on blocking pools anyway.
// The per-CPU threads of the process are the shared runtime's.
// ZAV_RT_THREADS still sets the count, for tests that want more workers.
rt::RuntimeOptions mesh_runtime_options(std::string name) {
  const unsigned threads = rt::threads_from_environment().value_or(std::min(2u, base::available_cpus()));
  return rt::RuntimeOptions{.name = std::move(name), .threads = threads};
}

std::shared_ptr<rt::Runtime> shared_runtime() {
  auto* holder = g_runtime.load(std::memory_order_acquire);
  return holder != nullptr ? *holder : nullptr;
}

py::object spawn_awaitable(rt::Task<Deliver> work) {
  drain_released();
  auto runtime = shared_runtime();
  if (!runtime) raise(PyExc_RuntimeError, "async bridge: the shared runtime is not running");

  py::object asyncio = py::module_::import("asyncio");
  py::object loop = asyncio.attr("get_running_loop")();
  py::object context = py::module_::import("contextvars").attr("copy_context")();
  py::object future = loop.attr("create_future")();

  auto pending = std::make_shared<Pending>();
  pending->loop = PyRef(loop);
  pending->future = PyRef(future);
  pending->context = PyRef(context);

  auto canceller = std::make_shared<Canceller>();
  canceller->task = rt::spawn(runtime, run_awaitable(std::move(pending), std::move(work), runtime));
  future.attr("add_done_callback")(
      py::cpp_function([canceller](py::handle f) { on_future_done(canceller, f); }));
  return future;
}

}  // namespace zav::python
