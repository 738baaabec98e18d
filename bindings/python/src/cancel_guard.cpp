#include "cancel_guard.h"

#include <atomic>

#include "bridge.h"
#include "rt/task.h"

namespace zav::python {
namespace {

// Lock held.
void cancel_now(py::object future) noexcept {
  PyObject* r = PyObject_CallMethod(future.ptr(), "cancel", nullptr);
  if (r == nullptr) {
    PyErr_Clear();
  } else {
    Py_DECREF(r);
  }
}

struct CancelJob {
  PyRef future;
  void operator()() {
    Attach attach;
    if (attach.attached()) cancel_now(future.take());
  }
};

}  // namespace

uint64_t next_cancel_token() noexcept {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

CoroCancelGuard::~CoroCancelGuard() {
  if (!future_ || interpreter_closing()) {
    future_.reset();  // leaked once the interpreter is closing
    return;
  }
  if (PyGILState_Check()) {
    cancel_now(future_.take());
  } else if (rt::Runtime::in_runtime()) {
    if (auto runtime = shared_runtime()) rt::spawn_blocking(runtime, CancelJob{std::move(future_)}).detach();
    future_.reset();
  } else {
    CancelJob{std::move(future_)}();
  }
}

}  // namespace zav::python
