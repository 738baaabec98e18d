// Living beside the interpreter from threads that do not hold its lock.
//
// Runtime workers never wait for the interpreter lock, yet the tasks they run
// may own Python objects (a future to complete, a loop to call back). PyRef is
// the owning handle for such objects: dropped on a thread that holds the lock
// it releases at once, dropped anywhere else it queues the release until some
// thread holds the lock. Threads that call into Python (the blocking pool) use
// Attach.
//
// At interpreter exit the library stops touching Python before finalisation
// begins: an exit hook closes the gate that Attach and deferred releases pass
// through and waits (bounded) for those inside to leave. A thread that
// attached to a finalising interpreter would be ended in the middle of C++
// frames; after the gate closes, Attach refuses and releases are leaked.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

namespace zav::python {

namespace py = pybind11;

// True once the interpreter is shutting down (or before it started): no
// thread may attach or touch Python objects then.
[[nodiscard]] bool interpreter_closing() noexcept;

// Registers the exit hook described above; once per process, with the lock.
void install_exit_guard();

// Releases `obj` now when this thread holds the lock, otherwise as soon as a
// thread does. Once the interpreter is closing the reference is leaked.
// Safe for concurrent use.
void release_later(PyObject* obj) noexcept;

// Runs the queued releases. The lock must be held. Called from the
// interpreter's pending-call hook and from library entry points.
void drain_released() noexcept;

// One owned reference to a Python object that may be dropped on any thread.
// Reading it needs the lock; moving and destroying it do not.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(py::object obj) noexcept : obj_(obj.release().ptr()) {}
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  void reset() noexcept {
    if (obj_ != nullptr) release_later(std::exchange(obj_, nullptr));
  }
  // Lock held: a new reference, or None when empty.
  [[nodiscard]] py::object get() const {
    return obj_ != nullptr ? py::reinterpret_borrow<py::object>(obj_) : py::none();
  }
  // Lock held: hands the reference over and leaves this empty.
  [[nodiscard]] py::object take() { return py::reinterpret_steal<py::object>(std::exchange(obj_, nullptr)); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  PyObject* obj_ = nullptr;
};

// Attaches the calling thread to the interpreter for its lifetime, unless the
// interpreter is closing; check attached() before touching Python. For
// threads outside the runtime's reactor (the blocking pool); never on a
// runtime worker.
class Attach {
 public:
  Attach();
  ~Attach();
  Attach(const Attach&) = delete;
  Attach& operator=(const Attach&) = delete;
  [[nodiscard]] bool attached() const noexcept { return attached_; }

 private:
  PyGILState_STATE state_{};
  bool attached_ = false;
};

// Drops `ptr` with the interpreter lock let go when this thread holds it:
// what the last reference ends (a runtime joining its workers, a node) may
// take a while, and those threads may be waiting for the lock.
template <class T>
void release_unlocked(std::shared_ptr<T>& ptr) {
  if (!ptr) return;
  if (PyGILState_Check() != 0 && !interpreter_closing()) {
    py::gil_scoped_release unlocked;
    ptr.reset();
  } else {
    ptr.reset();
  }
}

}  // namespace zav::python
