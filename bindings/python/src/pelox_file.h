// The log file classes, for the manager class that makes them.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "cancel_guard.h"
#include "pelox/file.h"

namespace zav::python {

namespace py = pybind11;

// A new PeloxFile object over `file`, blocking on `runtime`. Lock held.
[[nodiscard]] py::object wrap_pelox_file(pelox::PeloxFile file, std::shared_ptr<GuardedRuntime> runtime);

}  // namespace zav::python
