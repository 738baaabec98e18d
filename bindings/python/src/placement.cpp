// Python placement filters of the blocking mesh class.
#include "placement.h"

#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "convert.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "zura/capability/capability_set.h"
#include "zura/fold/capability_bridge.h"
#include "zura/node/folds.h"
#include "zura/node/zura_node.h"
#include "zura_streams.h"

namespace zav::python {

namespace {

constexpr const char* kNotCallable = "predicate must be callable as predicate(candidate: dict) -> bool";

// One whole line at once, so lines of filters scored on several threads do
// not interleave.
void write_line(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The exception being raised as "<type name>: <message>", consumed.
std::string take_error() {
  py::error_already_set e;
  std::string name = "<unknown exception>";
  std::string message;
  try {
    name = py::str(py::handle(e.type()).attr("__name__")).cast<std::string>();
  } catch (const py::error_already_set&) {
  }
  try {
    message = py::str(e.value()).cast<std::string>();
  } catch (const py::error_already_set&) {
    message = "<str() failed>";
  }
  return name + ": " + message;
}

// A Python bool or a NumPy boolean scalar; anything else raises TypeError.
bool strict_bool(py::handle value) {
  PyObject* p = value.ptr();
  if (PyBool_Check(p)) return p == Py_True;
  const std::string_view type = Py_TYPE(p)->tp_name;
  if (type == "numpy.bool_" || type == "numpy.bool") {
    int truth = PyObject_IsTrue(p);
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
  }
  PyErr_SetString(PyExc_TypeError, (value.is_none() ? std::string("'None' is not an instance of 'bool'")
                                                    : "'" + std::string(Py_TYPE(p)->tp_name) +
                                                          "' object is not an instance of 'bool'")
                                       .c_str());
  throw py::error_already_set();
}

py::object text(std::string_view s) {
  return py::reinterpret_steal<py::object>(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Sets d[key] = value, the value made by `make` (null with an exception
// set when it could not be); false with the exception set on failure.
template <class Make>
bool set_item(PyObject* d, const char* key, Make&& make) {
  py::object value = make();
  return value && PyDict_SetItemString(d, key, value.ptr()) == 0;
}

}  // namespace

bool PyPlacementFilter::placement_score(uint64_t candidate_node_id) const {
  try {
    {
      auto state = fold_->read_state();
      if (!state->by_publisher.contains(candidate_node_id)) return false;
    }
    // The entry may have gone since: an empty set then.
    zura::CapabilitySet caps =
        zura::synthesize_capability_set_if_known(*fold_, candidate_node_id).value_or(zura::CapabilitySet{});
    if (rt::Runtime::in_runtime() && PyGILState_Check() == 0) {
      write_line(fmt::format(
          "PyPlacementFilter[{}]: scored on a runtime thread, which must not wait for the interpreter lock; "
          "vetoing {:#x}",
          id_, candidate_node_id));
      return false;
    }
    Attach attach;
    if (!attach.attached()) return false;  // the interpreter is closing
    return ask(candidate_node_id, caps);
  } catch (...) {
    // A scorer must get an answer: whatever went wrong here is a veto.
    return false;
  }
}

bool PyPlacementFilter::ask(uint64_t node_id, const zura::CapabilitySet& caps) const {
  const std::string vetoing = fmt::format("; vetoing {:#x}", node_id);
  const std::string head = "PyPlacementFilter[" + id_ + "]: ";
  try {
    auto candidate = py::reinterpret_steal<py::object>(PyDict_New());
    if (!candidate || !set_item(candidate.ptr(), "node_id", [&] {
          return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(node_id));
        })) {
      write_line(head + "failed to set node_id on candidate dict: " + take_error() + vetoing);
      return false;
    }
    bool tags_set = set_item(candidate.ptr(), "tags", [&]() -> py::object {
      auto list = py::reinterpret_steal<py::object>(PyList_New(0));
      if (!list) return list;
      for (const auto& tag : caps.tags) {
        py::object t = text(tag.to_string());
        if (!t || PyList_Append(list.ptr(), t.ptr()) < 0) return py::object();
      }
      return list;
    });
    if (!tags_set) {
      write_line(head + "failed to set tags on candidate dict: " + take_error() + vetoing);
      return false;
    }
    auto metadata = py::reinterpret_steal<py::object>(PyDict_New());
    if (metadata) {
      for (const auto& [key, value] : caps.metadata) {
        py::object k = text(key);
        py::object v = k ? text(value) : py::object();
        if (!v || PyDict_SetItem(metadata.ptr(), k.ptr(), v.ptr()) < 0) {
          write_line(head + "failed to set metadata key " + key + " on candidate dict: " + take_error() + vetoing);
          return false;
        }
      }
    }
    if (!metadata || PyDict_SetItemString(candidate.ptr(), "metadata", metadata.ptr()) < 0) {
      write_line(head + "failed to set metadata on candidate dict: " + take_error() + vetoing);
      return false;
    }

    const std::string who = fmt::format("{:#x}", node_id);
    py::object predicate = predicate_.get();
    auto answer = py::reinterpret_steal<py::object>(PyObject_CallOneArg(predicate.ptr(), candidate.ptr()));
    if (!answer) {
      write_line(head + "predicate raised for candidate " + who + ": " + take_error() + "; vetoing");
      return false;
    }
    bool accepted = false;
    try {
      accepted = strict_bool(answer);
    } catch (py::error_already_set& e) {
      e.restore();
      write_line(head + "predicate returned non-bool for candidate " + who + ": " + take_error() + "; vetoing");
      return false;
    }
    return accepted;
  } catch (const py::error_already_set&) {
    // Dropped here, with the lock held.
    return false;
  }
}

namespace {

constexpr const char* kRegisterDoc =
    "register_placement_filter($self, id, predicate)\n--\n\n"
    "Register a Python placement rule under `id`, for every mesh of the\n"
    "process.\n\n"
    "Placement code that consults the filter calls\n"
    "`predicate(candidate)` with a dict {\"node_id\": int, \"tags\": [str, ...],\n"
    "\"metadata\": {str: str}} built from this node's capability fold, and\n"
    "uses the candidate only when it returns True. A predicate that raises or\n"
    "returns anything but a bool vetoes the candidate and writes one line on\n"
    "standard error; a node the fold does not know is vetoed without asking.\n"
    "It may be called from any thread, except that a mesh runtime's own\n"
    "threads never wait for the interpreter lock: scored there, the filter\n"
    "vetoes without asking and says so on standard error.\n\n"
    "Returns True when stored, False when `id` is already taken (the filter\n"
    "registered first stays).";

}  // namespace

void add_placement_methods(py::class_<PyZavZura>& c) {
  c.def(
      "register_placement_filter",
      [](const PyZavZura& self, py::handle id, py::handle predicate) {
        auto guard = self.borrow();
        std::string key(to_str(id, "id"));
        if (PyCallable_Check(predicate.ptr()) == 0) throw py::type_error(kNotCallable);
        const auto& node = self.node();
        // Kept here too: a refused entry is then released after the
        // registry's lock, whatever the callable's finaliser does.
        auto filter = std::make_shared<const PyPlacementFilter>(key, py::reinterpret_borrow<py::object>(predicate),
                                                                node->folds->capability_fold);
        return zura::PlacementFilterRegistry::global().register_filter(std::move(key),
                                                                       zura::RegisteredEntry{"python", filter});
      },
      py::arg("id"), py::arg("predicate"), kRegisterDoc);
  c.def(
      "unregister_placement_filter",
      [](const PyZavZura& self, py::handle id) {
        auto guard = self.borrow();
        return zura::PlacementFilterRegistry::global().remove(to_str(id, "id"));
      },
      py::arg("id"),
      "unregister_placement_filter($self, id)\n--\n\n"
      "Remove the placement filter registered under `id`, whichever mesh\n"
      "registered it. Returns whether there was one. Works after shutdown.");
  c.def(
      "has_placement_filter",
      [](const PyZavZura& self, py::handle id) {
        auto guard = self.borrow();
        return zura::PlacementFilterRegistry::global().contains(to_str(id, "id"));
      },
      py::arg("id"),
      "has_placement_filter($self, id)\n--\n\n"
      "Whether a placement filter is registered under `id` in this process.\n"
      "Works after shutdown.");
}

namespace {

rt::Task<bool> score_task(std::shared_ptr<const PyPlacementFilter> filter, uint64_t node_id) {
  co_return filter->placement_score(node_id);
}

}  // namespace

void add_placement_testing(py::module_& testing) {
  // Scores one candidate with a filter built as registration builds it:
  // on this thread ("here"), on a thread of its own without the lock that
  // also drops the filter ("thread"), or on a reactor thread of the mesh's
  // runtime ("worker").
  testing.def("placement_score", [](const PyZavZura& mesh, py::handle id, py::handle predicate, py::handle node_id,
                                     py::handle where) {
    auto guard = mesh.borrow();
    std::string key(to_str(id, "id"));
    uint64_t node = to_u64(node_id, "node_id");
    std::string_view on = to_str(where, "where");
    auto filter = std::make_shared<const PyPlacementFilter>(key, py::reinterpret_borrow<py::object>(predicate),
                                                            mesh.node()->folds->capability_fold);
    if (on == "here") return filter->placement_score(node);
    if (on == "thread") {
      bool out = false;
      py::gil_scoped_release unlocked;
      std::thread t([&out, f = std::move(filter), node]() mutable {
        out = f->placement_score(node);
        f.reset();
      });
      t.join();
      return out;
    }
    if (on == "worker") {
      auto r = run_unlocked(mesh.runtime(), score_task(std::move(filter), node));
      if (!r) throw std::runtime_error("placement_score: the runtime refused the task");
      return *r;
    }
    throw py::value_error("where must be \"here\", \"thread\" or \"worker\"");
  });
}

}  // namespace zav::python
