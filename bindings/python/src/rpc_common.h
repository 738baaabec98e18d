// Small helpers the RPC binding files share.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "base/bytes.h"
#include "gil.h"

namespace zav::python {

namespace py = pybind11;

// What a closed call object says, blocking and awaitable alike.
inline constexpr const char* kClientStreamClosed = "client-stream call already closed";
inline constexpr const char* kDuplexCallClosed = "duplex call already closed";
inline constexpr const char* kDuplexSinkClosed = "duplex sink already closed";

// A new bytes object holding a copy of `b`. Lock held.
inline py::bytes to_py_bytes(const base::Bytes& b) {
  return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace zav::python
