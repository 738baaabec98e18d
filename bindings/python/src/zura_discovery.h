// Capability announcement and discovery over a mesh node: announcing what
// the node offers and the local queries over its capability fold.
//
// The steps below take the node (and, for the announcement, leave the
// running to the caller), so that the blocking class and the awaitable one
// share them. Everything here needs the interpreter lock except the
// announcement task itself, which runs on the mesh's runtime.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "base/error.h"
#include "bus/adapter_error.h"
#include "rt/task.h"
#include "zura.h"
#include "zura/capability/capability_set.h"

namespace zav::zura {
class ZuraNode;
}

namespace zav::python {

namespace py = pybind11;

// TypeError naming `argument` unless `value` is a dict or a subclass of it.
void require_dict_arg(py::handle value, const char* argument);

// The node announces `caps` (signed, 300 s) to its own fold and to every
// directly connected peer. Run it on the mesh's runtime.
[[nodiscard]] rt::Task<base::Result<void, bus::AdapterError>> announce_task(std::shared_ptr<zura::ZuraNode> node,
                                                                           zura::CapabilitySet caps);
// RuntimeError "capability: " and the node's error.
[[nodiscard]] std::runtime_error announce_py_err(const bus::AdapterError& error);

// The local queries: the dictionaries (already known to be dicts) are
// converted in argument order, then the node's fold is read. Node ids come
// back ascending and once each; "nothing matched" is None.
[[nodiscard]] py::list find_nodes_py(const zura::ZuraNode& node, py::handle filter);
[[nodiscard]] py::list find_nodes_scoped_py(const zura::ZuraNode& node, py::handle filter, py::handle scope);
[[nodiscard]] py::object find_best_node_py(const zura::ZuraNode& node, py::handle requirement);
[[nodiscard]] py::object find_best_node_scoped_py(const zura::ZuraNode& node, py::handle requirement,
                                                  py::handle scope);

// How many nodes the node has learned of from pingwaves; reads one counter,
// no lock.
[[nodiscard]] uint64_t discovered_node_count(const zura::ZuraNode& node);

// A testing aid: the tags of a synthetic peer, from a sequence of str other
// than a str (TypeError naming "tags"); empty texts are skipped.
[[nodiscard]] zura::CapabilitySet synthetic_tags_from_py(py::handle tags);
// Puts an unsigned announcement of `caps` for `node_id` into the node's own
// capability fold, as the receive path would; nothing is sent.
void inject_synthetic_peer(const zura::ZuraNode& node, uint64_t node_id, zura::CapabilitySet caps);

// Adds announce_capabilities, the four queries and the two injections.
void add_discovery_methods(py::class_<PyZavZura>& c);

}  // namespace zav::python
