// Python placement filters: a Python callable that accepts or vetoes one
// candidate node, kept in the process-wide placement-filter registry.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "gil.h"
#include "zura.h"
#include "zura/capability/capability_set.h"
#include "zura/capability/placement_registry.h"
#include "zura/fold/capability_fold.h"

namespace zav::python {

namespace py = pybind11;

// Asks `predicate(candidate)` about one node of the fold, where the
// candidate is {"node_id": int, "tags": [str, ...], "metadata": {str: str}}.
// True accepts it; anything else vetoes: a node the fold does not know (the
// predicate is not asked), a predicate that raises or answers with anything
// but a bool, and a call the interpreter cannot take, each but the first and
// the last with one line on standard error. Immutable; callable from any
// thread, with or without the interpreter lock.
//
// A runtime's reactor thread never waits for the interpreter lock: the
// thread holding it may be waiting for that very runtime. Scored there, the
// filter vetoes without asking Python and says so on standard error.
class PyPlacementFilter final : public zura::PlacementFilter {
 public:
  PyPlacementFilter(std::string id, py::object predicate, std::shared_ptr<const zura::CapabilityFold> fold)
      : id_(std::move(id)), predicate_(std::move(predicate)), fold_(std::move(fold)) {}

  [[nodiscard]] bool placement_score(uint64_t candidate_node_id) const override;

 private:
  // With the lock held: builds the candidate, asks the predicate.
  [[nodiscard]] bool ask(uint64_t node_id, const zura::CapabilitySet& caps) const;

  const std::string id_;
  const PyRef predicate_;
  const std::shared_ptr<const zura::CapabilityFold> fold_;
};

// Adds register_placement_filter, unregister_placement_filter and
// has_placement_filter.
void add_placement_methods(py::class_<PyZavZura>& c);

// Hooks for the module's own tests.
void add_placement_testing(py::module_& testing);

}  // namespace zav::python
