// Small helpers the RPC binding files share.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "base/bytes.h"
#include "gil.h"

namespace zav::python {

namespace py = pybind11;

// Lets go of `ptr`, with the interpreter lock released when this thread
// holds it: the last reference to a runtime joins its threads, which may
// be waiting for that lock.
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

// A new bytes object holding a copy of `b`. Lock held.
inline py::bytes to_py_bytes(const base::Bytes& b) {
  return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace zav::python
