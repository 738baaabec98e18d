// Islands of the blocking mesh class: publishing this node's island
// records, matching islands against host and island criteria, and holding
// islands through reservations.
//
// All of it needs the interpreter lock; publishing and the reservations let
// it go while the node signs, applies and sends, keeping their borrow.
#pragma once

#include <pybind11/pybind11.h>

#include "zura.h"

namespace zav::python {

namespace py = pybind11;

// Adds publish_island_topology, match_islands, reserve_island,
// release_island and claim_island.
void add_island_methods(py::class_<PyZavZura>& c);

// Hooks for the module's own tests: what a node's reservation fold says of
// an island.
void add_island_testing(py::module_& testing);

}  // namespace zav::python
