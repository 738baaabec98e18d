// Capability dictionaries: what Python code says a node offers, which nodes
// a query wants, how a placement weighs them and where in the mesh to look.
//
// Every converter reads its dictionary in a fixed key order and raises the
// first fault; nothing is kept on failure and the dictionaries are never
// modified. All of it needs the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "registry.h"
#include "zura/capability/capability_filter.h"
#include "zura/capability/capability_set.h"
#include "zura/capability/modality.h"
#include "zura/capability/scope.h"
#include "zura/capability/sections.h"
#include "zura/capability/tool_capability.h"

namespace zav::python {

namespace py = pybind11;

// Typed readers: a missing key and None are both "not given". The key is
// looked up with the dictionary's own item lookup.
[[nodiscard]] std::optional<std::string> get_opt_str(py::handle dict, const char* key);
[[nodiscard]] std::optional<uint32_t> get_opt_u32(py::handle dict, const char* key);
[[nodiscard]] std::optional<uint64_t> get_opt_u64(py::handle dict, const char* key);
[[nodiscard]] std::optional<bool> get_opt_bool(py::handle dict, const char* key);
// Borrowed from the dictionary, which must outlive them.
[[nodiscard]] std::optional<py::object> get_opt_dict(py::handle dict, const char* key);
[[nodiscard]] std::optional<py::object> get_opt_list(py::handle dict, const char* key);
// A list or tuple of str; not given is the empty list.
[[nodiscard]] std::vector<std::string> get_opt_str_list(py::handle dict, const char* key);

// ASCII letters folded to lower case first; an unknown modality raises
// ValueError, unknown vendors and kinds are Unknown.
[[nodiscard]] zura::Modality parse_modality(std::string_view name);
[[nodiscard]] zura::GpuVendor parse_gpu_vendor(std::string_view name);
[[nodiscard]] zura::AcceleratorKind parse_accelerator_kind(std::string_view name);

// The records a capability dictionary gives, before they reach the set's
// builders: each present only when its key was given.
struct CapabilityRecords {
  std::optional<zura::HardwareCapabilities> hardware;
  std::optional<zura::SoftwareCapabilities> software;
  std::vector<zura::ModelCapability> models;
  std::vector<zura::ToolCapability> tools;
  std::vector<zura::Tag> tags;
  std::optional<zura::ResourceLimits> limits;
};

[[nodiscard]] CapabilityRecords capability_records_from_py(py::handle caps);
[[nodiscard]] zura::CapabilitySet capability_set_from_records(CapabilityRecords records);
[[nodiscard]] zura::CapabilitySet capability_set_from_py(py::handle caps);

[[nodiscard]] zura::CapabilityFilter capability_filter_from_py(py::handle filter);
[[nodiscard]] float get_weight(py::handle dict, const char* key);
[[nodiscard]] zura::CapabilityRequirement capability_requirement_from_py(py::handle requirement);

// The scope as the binding holds it; its strings are lent to the node's
// queries for one call.
using ScopeFilterOwned = zura::ScopeFilter;
[[nodiscard]] ScopeFilterOwned scope_filter_from_py(py::handle scope);

// The module function `normalize_gpu_vendor`.
void add_normalize_gpu_vendor(Registrar& r);

// Hooks for the module's own tests: the converters' results as plain
// Python values.
void add_capability_testing(py::module_& testing);

}  // namespace zav::python
