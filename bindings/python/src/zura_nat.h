// NAT traversal of the blocking mesh class: the node's NAT class and reflex
// address, reflex probes, re-classification, the traversal counters, the
// rendezvous connects and the reflex override. The binding keeps no state of
// its own: everything lives in the node.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>

#include "zura.h"

namespace zav::zura {
struct TraversalError;
}

namespace zav::python {

namespace py = pybind11;

// The RuntimeError a failed traversal raises: "traversal: " and the kind
// text, with ": " and the detail for the two kinds that carry one.
[[nodiscard]] std::runtime_error traversal_py_err(const zura::TraversalError& error);

// Adds the ten traversal methods.
void add_nat_methods(py::class_<PyZavZura>& c);

// Hooks for the module's own tests.
void add_nat_testing(py::module_& testing);

}  // namespace zav::python
