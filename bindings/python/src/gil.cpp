#include "gil.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zav::python {
namespace {

// The gate to the interpreter for threads without the lock. A thread counts
// itself in before it looks at `closed`; the exit hook closes first and then
// waits for the count to reach zero, so no thread passes unseen.
std::atomic<bool> g_closed{false};
std::atomic<int> g_inside{0};

bool interpreter_down() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() || !Py_IsInitialized();
#else
  return _Py_IsFinalizing() || !Py_IsInitialized();
#endif
}

bool enter_gate() noexcept {
  g_inside.fetch_add(1);
  if (g_closed.load() || interpreter_down()) {
    g_inside.fetch_sub(1);
    return false;
  }
  return true;
}

void leave_gate() noexcept { g_inside.fetch_sub(1); }

struct ReleaseQueue {
  std::mutex mu;
  std::vector<PyObject*> objects;
  bool hook_pending = false;
};

// Leaked on purpose: releases may be queued while static destructors run at exit.
ReleaseQueue& queue() {
  static auto* q = new ReleaseQueue;
  return *q;
}

int drain_hook(void*) {
  {
    std::lock_guard lock(queue().mu);
    queue().hook_pending = false;
  }
  drain_released();
  return 0;
}

void on_exit() {
  g_closed.store(true);
  {
    // Those inside may be waiting for the lock this thread holds.
    py::gil_scoped_release unlocked;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (g_inside.load() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  drain_released();
}

}  // namespace

bool interpreter_closing() noexcept { return g_closed.load() || interpreter_down(); }

void install_exit_guard() {
  static bool installed = false;  // guarded by the interpreter lock
  if (installed) return;
  py::module_::import("atexit").attr("register")(py::cpp_function(&on_exit));
  installed = true;
}

void release_later(PyObject* obj) noexcept {
  if (obj == nullptr || !enter_gate()) return;  // closing: leaked
  if (PyGILState_Check()) {
    Py_DECREF(obj);
  } else {
    bool ask;
    {
      std::lock_guard lock(queue().mu);
      queue().objects.push_back(obj);
      ask = !queue().hook_pending;
      queue().hook_pending = true;
    }
    // The interpreter runs pending calls on its main thread between
    // bytecodes. When its small queue is full, the next drain from an entry
    // point takes over.
    if (ask && Py_AddPendingCall(drain_hook, nullptr) != 0) {
      std::lock_guard lock(queue().mu);
      queue().hook_pending = false;
    }
  }
  leave_gate();
}

void drain_released() noexcept {
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(queue().mu);
    batch.swap(queue().objects);
  }
  // A release may run __del__ code that drops further objects; those go
  // straight through release_later on this thread, which holds the lock.
  for (PyObject* obj : batch) Py_DECREF(obj);
}

Attach::Attach() {
  if (!enter_gate()) return;
  state_ = PyGILState_Ensure();
  attached_ = true;
}

Attach::~Attach() {
  if (!attached_) return;
  PyGILState_Release(state_);
  leave_gate();
}

}  // namespace zav::python
