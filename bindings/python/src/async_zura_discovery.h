// Capabilities and discovery of the asyncio mesh class: the announcement is
// awaitable, the queries answer at once from what the node already holds,
// exactly as on the blocking twin.
#pragma once

#include <pybind11/pybind11.h>

#include "async_zura.h"

namespace zav::python {

namespace py = pybind11;

// Adds discovered_nodes.
void add_async_discovered_nodes(py::class_<PyAsyncZavZura>& c);
// Adds announce_capabilities.
void add_async_announce_method(py::class_<PyAsyncZavZura>& c);
// Adds find_nodes, find_nodes_scoped, find_best_node and find_best_node_scoped.
void add_async_find_methods(py::class_<PyAsyncZavZura>& c);

}  // namespace zav::python
