// Capabilities and discovery of the asyncio mesh class.
//
// The dictionaries are checked and converted on the calling thread, so the
// announcement's awaitable holds the converted set and none of the caller's
// objects. The queries never wait on the network and keep the interpreter
// lock; they read the capability fold under the fold's own locks.
#include "async_zura_discovery.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "awaitable_method.h"
#include "exceptions.h"
#include "zura/node/zura_node.h"
#include "zura_caps.h"
#include "zura_discovery.h"

namespace zav::python {

namespace {

py::object announce_capabilities(const PyAsyncZavZura& self, py::handle caps) {
  require_dict_arg(caps, "caps");
  zura::CapabilitySet set = capability_set_from_py(caps);
  std::shared_ptr<zura::ZuraNode> node = self.node();
  auto op = announce_task(node, std::move(set));
  return method_awaitable(
      std::move(node), std::move(op), [] { return py::none(); },
      [](const bus::AdapterError& error) { return make_exception(PyExc_RuntimeError, announce_py_err(error).what()); });
}

}  // namespace

void add_async_discovered_nodes(py::class_<PyAsyncZavZura>& c) {
  c.def(
      "discovered_nodes", [](const PyAsyncZavZura& self) { return discovered_node_count(*self.node()); },
      "discovered_nodes($self)\n--\n\n");
}

void add_async_announce_method(py::class_<PyAsyncZavZura>& c) {
  c.def("announce_capabilities", &announce_capabilities, py::arg("caps"),
        "announce_capabilities($self, caps)\n--\n\n"
        "Broadcast a capability announcement to every directly-\n"
        "connected peer and self-index for `find_nodes` matches.");
}

void add_async_find_methods(py::class_<PyAsyncZavZura>& c) {
  c.def(
      "find_nodes",
      [](const PyAsyncZavZura& self, py::handle filter) {
        require_dict_arg(filter, "filter");
        return find_nodes_py(*self.node(), filter);
      },
      py::arg("filter"), "find_nodes($self, filter)\n--\n\nQuery the local capability index.");
  c.def(
      "find_nodes_scoped",
      [](const PyAsyncZavZura& self, py::handle filter, py::handle scope) {
        require_dict_arg(filter, "filter");
        require_dict_arg(scope, "scope");
        return find_nodes_scoped_py(*self.node(), filter, scope);
      },
      py::arg("filter"), py::arg("scope"),
      "find_nodes_scoped($self, filter, scope)\n--\n\nScoped variant of :meth:`find_nodes`.");
  c.def(
      "find_best_node",
      [](const PyAsyncZavZura& self, py::handle requirement) {
        require_dict_arg(requirement, "requirement");
        return find_best_node_py(*self.node(), requirement);
      },
      py::arg("requirement"),
      "find_best_node($self, requirement)\n--\n\n"
      "Highest-scoring node for a placement `requirement`, or\n"
      "`None` when nothing matches.");
  c.def(
      "find_best_node_scoped",
      [](const PyAsyncZavZura& self, py::handle requirement, py::handle scope) {
        require_dict_arg(requirement, "requirement");
        require_dict_arg(scope, "scope");
        return find_best_node_scoped_py(*self.node(), requirement, scope);
      },
      py::arg("requirement"), py::arg("scope"),
      "find_best_node_scoped($self, requirement, scope)\n--\n\n"
      "Scoped variant of :meth:`find_best_node`. Scope narrows\n"
      "the candidate set before scoring.");
}

}  // namespace zav::python
