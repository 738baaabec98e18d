// Small helpers the RPC binding files share.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "base/bytes.h"
#include "gil.h"

namespace zav::python {

namespace py = pybind11;

// A new bytes object holding a copy of `b`. Lock held.
inline py::bytes to_py_bytes(const base::Bytes& b) {
  return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace zav::python
