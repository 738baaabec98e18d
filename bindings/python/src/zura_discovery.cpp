// Capability announcement and discovery of the blocking mesh class.
//
// Only the announcement waits (it signs and sends); it lets the interpreter
// lock go and keeps its borrow of the mesh. The queries and the injections
// read or update the capability fold under the fold's own locks, never wait
// on the network, and keep the lock.
#include "zura_discovery.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "bus/blocking.h"
#include "convert.h"
#include "rt/runtime.h"
#include "zura/capability/announcement.h"
#include "zura/capability/proximity.h"
#include "zura/capability/tag.h"
#include "zura/fold/capability_bridge.h"
#include "zura/fold/capability_fold.h"
#include "zura/node/announcements.h"
#include "zura/node/folds.h"
#include "zura/node/routing.h"
#include "zura/node/zura_node.h"
#include "zura_caps.h"
#include "zura_streams.h"

namespace zav::python {

using zura::ZuraNode;

void require_dict_arg(py::handle value, const char* argument) {
  if (!PyDict_Check(value.ptr())) raise_not_instance(value, "dict", argument);
}

rt::Task<base::Result<void, bus::AdapterError>> announce_task(std::shared_ptr<ZuraNode> node,
                                                             zura::CapabilitySet caps) {
  auto r = co_await node->announce_capabilities(std::move(caps));
  if (!r) co_return base::fail(std::move(r.error()));
  co_return base::Result<void, bus::AdapterError>{};
}

std::runtime_error announce_py_err(const bus::AdapterError& error) {
  return std::runtime_error("capability: " + error.to_string());
}

namespace {

py::list to_id_list(const std::vector<uint64_t>& ids) {
  py::list out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i)
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), py::int_(ids[i]).release().ptr());
  return out;
}

py::object to_optional_id(std::optional<uint64_t> id) {
  if (!id) return py::none();
  return py::int_(*id);
}

}  // namespace

py::list find_nodes_py(const ZuraNode& node, py::handle filter) {
  zura::CapabilityFilter f = capability_filter_from_py(filter);
  return to_id_list(zura::find_nodes_matching(*node.folds->capability_fold, f));
}

py::list find_nodes_scoped_py(const ZuraNode& node, py::handle filter, py::handle scope) {
  zura::CapabilityFilter f = capability_filter_from_py(filter);
  ScopeFilterOwned s = scope_filter_from_py(scope);
  return to_id_list(node.find_nodes_by_filter_scoped(f, s));
}

py::object find_best_node_py(const ZuraNode& node, py::handle requirement) {
  zura::CapabilityRequirement r = capability_requirement_from_py(requirement);
  return to_optional_id(node.find_best_node(r));
}

py::object find_best_node_scoped_py(const ZuraNode& node, py::handle requirement, py::handle scope) {
  zura::CapabilityRequirement r = capability_requirement_from_py(requirement);
  ScopeFilterOwned s = scope_filter_from_py(scope);
  return to_optional_id(node.find_best_node_scoped(r, s));
}

uint64_t discovered_node_count(const ZuraNode& node) { return node.routing->proximity->node_count(); }

zura::CapabilitySet synthetic_tags_from_py(py::handle tags) {
  if (PyUnicode_Check(tags.ptr())) {
    PyErr_SetString(PyExc_TypeError, "Can't convert 'str' to a list of str");
    add_argument_note("tags");
    throw py::error_already_set();
  }
  if (!PySequence_Check(tags.ptr())) raise_not_instance(tags, "Sequence", "tags");
  auto seq = py::reinterpret_steal<py::object>(PySequence_Fast(tags.ptr(), "expected a sequence"));
  if (!seq) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<std::string_view> texts;
  texts.reserve(static_cast<size_t>(n));
  // Every item is checked before any is parsed, so a bad one keeps nothing.
  for (Py_ssize_t i = 0; i < n; ++i) texts.push_back(to_str(PySequence_Fast_GET_ITEM(seq.ptr(), i), "tags"));
  zura::CapabilitySet set;
  for (std::string_view text : texts) {
    // The empty text is the only one a tag refuses; reserved prefixes are
    // allowed, as a received announcement may carry them.
    if (auto tag = zura::Tag::parse(text)) set.tags.insert(std::move(*tag));
  }
  return set;
}

void inject_synthetic_peer(const ZuraNode& node, uint64_t node_id, zura::CapabilitySet caps) {
  zura::CapabilityAnnouncement ann;
  ann.node_id = node_id;
  ann.version = 1;
  ann.timestamp_ns = base::wall_now_ns();
  ann.ttl_secs = 300;
  ann.capabilities = std::move(caps);
  // The receive path's projection refuses a node id that the entity key
  // does not derive, as a synthetic peer's never is. Unsigned, it would get
  // no owner there either, so this is the entry that path would make.
  (void)node.folds->capability_fold->apply(zura::synthetic_announcement_envelope(ann));
}

namespace {

constexpr const char* kAnnounceDoc =
    "announce_capabilities($self, caps)\n--\n\n"
    "Announce what this node offers to its directly connected peers.\n\n"
    "`caps` is a capability dict (keys \"hardware\", \"software\", \"models\",\n"
    "\"tools\", \"tags\", \"limits\", each optional). The node signs the\n"
    "announcement with a 300-second lifetime, indexes it in its own\n"
    "capability fold (so `find_nodes` here sees this node too) and sends it\n"
    "to every peer; having no peer is not an error. It is renewed while the\n"
    "node runs. Raises RuntimeError \"capability: ...\" when the node cannot\n"
    "announce. Other Python threads keep running meanwhile.";

constexpr const char* kFindNodesDoc =
    "find_nodes($self, filter)\n--\n\n"
    "The ids of the nodes whose latest announcement matches `filter`.\n\n"
    "`filter` is a capability-filter dict (\"require_tags\", \"require_gpu\",\n"
    "\"min_memory_gb\", ...); {} matches every node. Reads only what this\n"
    "node has received (and itself announced); sends nothing. Ascending,\n"
    "each id once.";

constexpr const char* kFindNodesScopedDoc =
    "find_nodes_scoped($self, filter, scope)\n--\n\n"
    "`find_nodes`, keeping only the nodes inside `scope`.\n\n"
    "`scope` is a dict with \"kind\": \"any\", \"global_only\", \"same_subnet\",\n"
    "\"tenant\" (with \"tenant\"), \"tenants\" (with \"tenants\"), \"region\" (with\n"
    "\"region\") or \"regions\" (with \"regions\"). A scope never widens a query:\n"
    "an empty tenant or region is refused.";

constexpr const char* kFindBestDoc =
    "find_best_node($self, requirement)\n--\n\n"
    "The best node for `requirement`, or None when no node matches.\n\n"
    "`requirement` is a dict with an optional \"filter\" and the weights\n"
    "\"prefer_more_memory\", \"prefer_more_vram\", \"prefer_faster_inference\"\n"
    "and \"prefer_loaded_models\" (0 to 1). Ties go to the lowest node id; 0\n"
    "is a valid node id. Local only, like `find_nodes`.";

constexpr const char* kFindBestScopedDoc =
    "find_best_node_scoped($self, requirement, scope)\n--\n\n"
    "`find_best_node` among the nodes inside `scope` only (see\n"
    "`find_nodes_scoped`): a node outside it cannot win.";

constexpr const char* kInjectDoc =
    "_test_inject_synthetic_peer($self, node_id)\n--\n\n"
    "Testing aid: enter an unsigned, empty announcement for `node_id` into\n"
    "this node's local capability fold only.\n\n"
    "Nothing is sent and no peer learns of it; the entry ages out after 300\n"
    "seconds like an announcement. For exercising discovery and placement\n"
    "without other nodes.";

constexpr const char* kInjectTagsDoc =
    "_test_inject_synthetic_peer_with_tags($self, node_id, tags)\n--\n\n"
    "Testing aid: `_test_inject_synthetic_peer` with the given tag texts\n"
    "(empty texts skipped, reserved ones such as \"scope:tenant:acme\"\n"
    "allowed). Acts on the local capability fold only.";

}  // namespace

void add_discovery_methods(py::class_<PyZavZura>& c) {
  c.def(
      "announce_capabilities",
      [](const PyZavZura& self, py::handle caps) {
        auto guard = self.borrow();
        require_dict_arg(caps, "caps");
        std::shared_ptr<ZuraNode> node = self.node();
        zura::CapabilitySet set = capability_set_from_py(caps);
        std::shared_ptr<rt::Runtime> runtime = self.runtime();
        auto r = run_unlocked(runtime, announce_task(node, std::move(set)));
        if (!r) throw announce_py_err(bus::detail::blocking_error(r.error()));
        if (!*r) throw announce_py_err(r->error());
      },
      py::arg("caps"), kAnnounceDoc);
  c.def(
      "find_nodes",
      [](const PyZavZura& self, py::handle filter) {
        auto guard = self.borrow();
        require_dict_arg(filter, "filter");
        return find_nodes_py(*self.node(), filter);
      },
      py::arg("filter"), kFindNodesDoc);
  c.def(
      "find_nodes_scoped",
      [](const PyZavZura& self, py::handle filter, py::handle scope) {
        auto guard = self.borrow();
        require_dict_arg(filter, "filter");
        require_dict_arg(scope, "scope");
        return find_nodes_scoped_py(*self.node(), filter, scope);
      },
      py::arg("filter"), py::arg("scope"), kFindNodesScopedDoc);
  c.def(
      "find_best_node",
      [](const PyZavZura& self, py::handle requirement) {
        auto guard = self.borrow();
        require_dict_arg(requirement, "requirement");
        return find_best_node_py(*self.node(), requirement);
      },
      py::arg("requirement"), kFindBestDoc);
  c.def(
      "find_best_node_scoped",
      [](const PyZavZura& self, py::handle requirement, py::handle scope) {
        auto guard = self.borrow();
        require_dict_arg(requirement, "requirement");
        require_dict_arg(scope, "scope");
        return find_best_node_scoped_py(*self.node(), requirement, scope);
      },
      py::arg("requirement"), py::arg("scope"), kFindBestScopedDoc);
  c.def(
      "_test_inject_synthetic_peer",
      [](const PyZavZura& self, py::handle node_id) {
        auto guard = self.borrow();
        uint64_t id = to_u64(node_id, "node_id");
        inject_synthetic_peer(*self.node(), id, zura::CapabilitySet{});
      },
      py::arg("node_id"), kInjectDoc);
  c.def(
      "_test_inject_synthetic_peer_with_tags",
      [](const PyZavZura& self, py::handle node_id, py::handle tags) {
        auto guard = self.borrow();
        uint64_t id = to_u64(node_id, "node_id");
        zura::CapabilitySet set = synthetic_tags_from_py(tags);
        inject_synthetic_peer(*self.node(), id, std::move(set));
      },
      py::arg("node_id"), py::arg("tags"), kInjectTagsDoc);
}

}  // namespace zav::python
