// Tools of the blocking mesh class: the catalogue of the tools the local
// capability fold describes, as one JSON text, and a watch on it consumed
// with `async for` through `AsyncToolWatchIter`.
//
// All of it needs the interpreter lock; the iterator's awaitables run on the
// module's shared runtime, the watcher behind them on the mesh's.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "registry.h"
#include "zura.h"

namespace zav::zura {
struct ToolListChange;
}

namespace zav::python {

namespace py = pybind11;

// Adds list_tools and watch_tools.
void add_tool_methods(py::class_<PyZavZura>& c);

// Adds the class `AsyncToolWatchIter`.
void add_async_tool_watch_iter_class(Registrar& r);

// A change as the iterator yields it: compact JSON, keys in ascending byte
// order, the descriptor's included.
[[nodiscard]] std::string tool_change_json(const zura::ToolListChange& change);

// Hooks for the module's own tests: announcing a node's capabilities and
// its own tools at once, past the minimum announce interval.
void add_tool_testing(py::module_& testing);

}  // namespace zav::python
