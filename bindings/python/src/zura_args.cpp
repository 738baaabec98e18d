// The ZavZura constructor's arguments: Python values to the node's
// configuration keywords.
//
// The node's own reader (config_from_keywords) holds every rule and text of
// the values themselves; this side converts the Python shapes (types,
// missing keys) and runs that reader again after each step, so that the
// first fault in argument order is the one raised, whichever side finds it.
#include <pybind11/pybind11.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "convert.h"
#include "exceptions.h"
#include "zura.h"
#include "zura/subnet/subnet_provision.h"

namespace zav::python {
namespace {

using zura::NodeConfigError;
using zura::NodeConfigErrorKind;

enum Arg : size_t {
  kBindAddr,
  kPsk,
  kHeartbeat,
  kSessionTimeout,
  kNumShards,
  kIdentitySeed,
  kGcInterval,
  kRequireSigned,
  kSubnet,
  kSubnetPolicy,
  kReflexOverride,
  kTryPortMapping,
  kAutoDirectUpgrade,
  kPermissiveChannels,
  kSubnetAuthorities,
  kSubnetAttachment,
  kSubnetControlChannel,
  kSubnetExports,
};

[[noreturn]] void raise_provision(const zura::SubnetProvisionError& e) {
  raise(exc::SubnetProvisionError.get(), e.to_string(), {{"kind", py::str(std::string(e.kind_text()))}});
}

[[noreturn]] void raise_config_error(const NodeConfigError& e) {
  switch (e.kind) {
    case NodeConfigErrorKind::InvalidSubnet:
    case NodeConfigErrorKind::InvalidSubnetPolicy:
      raise(exc::IdentityError.get(), "identity: " + e.message);
    case NodeConfigErrorKind::SubnetProvision:
    case NodeConfigErrorKind::SubnetExports:
      if (e.provision) raise_provision(*e.provision);
      break;
    default:
      break;
  }
  raise(PyExc_ValueError, e.message);
}

[[noreturn]] void raise_key_error(const std::string& text) { raise(PyExc_KeyError, text); }

bool given(py::handle v) { return !v.is_none(); }

bool to_bool(py::handle value, const char* argument) {
  if (!PyBool_Check(value.ptr())) raise_not_instance(value, "bool", argument);
  return value.ptr() == Py_True;
}

// A sequence of integers other than a str.
std::vector<uint32_t> to_levels(py::handle value, const char* argument) {
  if (PyUnicode_Check(value.ptr())) {
    PyErr_SetString(PyExc_TypeError, "Can't convert 'str' to a list of int");
    add_argument_note(argument);
    throw py::error_already_set();
  }
  if (!PySequence_Check(value.ptr())) raise_not_instance(value, "Sequence", argument);
  auto seq = py::reinterpret_steal<py::object>(PySequence_Fast(value.ptr(), "expected a sequence"));
  if (!seq) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<uint32_t> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_int<uint32_t>(PySequence_Fast_GET_ITEM(seq.ptr(), i), argument));
  return out;
}

std::vector<std::string> to_str_list(py::handle value, const char* argument) {
  if (PyUnicode_Check(value.ptr())) {
    PyErr_SetString(PyExc_TypeError, "Can't convert 'str' to a list of str");
    add_argument_note(argument);
    throw py::error_already_set();
  }
  if (!PySequence_Check(value.ptr())) raise_not_instance(value, "Sequence", argument);
  auto seq = py::reinterpret_steal<py::object>(PySequence_Fast(value.ptr(), "expected a sequence"));
  if (!seq) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<std::string> out;
  for (Py_ssize_t i = 0; i < n; ++i) out.emplace_back(to_str(PySequence_Fast_GET_ITEM(seq.ptr(), i), argument));
  return out;
}

void require_dict(py::handle value, const char* argument) {
  if (!PyDict_Check(value.ptr())) raise_not_instance(value, "dict", argument);
}

void require_list(py::handle value, const char* argument) {
  if (!PyList_Check(value.ptr())) raise_not_instance(value, "list", argument);
}

// The value under `key` (borrowed), or null when absent; None counts as
// present.
py::handle item(py::handle dict, const char* key) {
  PyObject* v = PyDict_GetItemString(dict.ptr(), key);
  return py::handle(v);
}

py::handle required(py::handle dict, const char* key, const std::string& missing) {
  py::handle v = item(dict, key);
  if (!v) raise_key_error(missing);
  return v;
}

std::vector<py::handle> list_items(py::handle list) {
  std::vector<py::handle> out;
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) out.emplace_back(PyList_GET_ITEM(list.ptr(), i));
  return out;
}

zura::ZavZuraSettings apply(const zura::ZavZuraKeywords& k) {
  auto r = zura::config_from_keywords(k);
  if (!r) raise_config_error(r.error());
  return std::move(*r);
}

// Rules are handed to the reader one value at a time, so each rule's
// level faults come before its values' and each value before the next.
void convert_policy(py::handle policy, zura::ZavZuraKeywords& k) {
  k.subnet_policy.emplace();
  (void)apply(k);
  py::handle rules = item(policy, "rules");
  if (!rules || rules.is_none()) return;
  if (!PyList_Check(rules.ptr())) raise(PyExc_TypeError, "subnet: 'rules' must be a list");
  for (py::handle rule : list_items(rules)) {
    if (!PyDict_Check(rule.ptr())) raise(PyExc_TypeError, "subnet: each rule must be a dict");
    zura::SubnetRuleKeywords out;
    py::handle prefix = item(rule, "tag_prefix");
    if (!prefix) raise(exc::IdentityError.get(), "identity: subnet: rule missing 'tag_prefix'");
    out.tag_prefix = std::string(to_str(prefix, "tag_prefix"));
    py::handle level = item(rule, "level");
    if (!level) raise(exc::IdentityError.get(), "identity: subnet: rule missing 'level'");
    out.level = to_int<uint32_t>(level, "level");
    k.subnet_policy->rules.push_back(out);
    (void)apply(k);
    py::handle values = item(rule, "values");
    if (!values || values.is_none()) continue;
    if (!PyDict_Check(values.ptr())) raise(PyExc_TypeError, "subnet: rule 'values' must be a dict");
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(values.ptr(), &pos, &key, &value)) {
      std::string tag(to_str(key, "values"));
      uint32_t v = to_int<uint32_t>(value, "values");
      k.subnet_policy->rules.back().values.emplace_back(std::move(tag), v);
      (void)apply(k);
    }
  }
}

std::vector<zura::SubnetAuthorityConfigDto> convert_authorities(py::handle list) {
  std::vector<zura::SubnetAuthorityConfigDto> out;
  for (py::handle entry : list_items(list)) {
    require_dict(entry, "subnet_authorities");
    zura::SubnetAuthorityConfigDto dto;
    dto.authority_hex = std::string(to_str(required(entry, "authority_hex", "missing 'authority_hex'"), "authority_hex"));
    dto.root_hexes = to_str_list(required(entry, "root_hexes", "missing 'root_hexes'"), "root_hexes");
    dto.maximum_grant_lifetime_secs = to_u64(
        required(entry, "maximum_grant_lifetime_secs", "missing 'maximum_grant_lifetime_secs'"),
        "maximum_grant_lifetime_secs");
    // The keys decode entry by entry, before any rule of the whole list.
    if (auto core = dto.to_core(); !core) raise_provision(core.error());
    out.push_back(std::move(dto));
  }
  return out;
}

std::vector<zura::SubnetExportKeywords> convert_exports(py::handle list) {
  std::vector<zura::SubnetExportKeywords> out;
  for (py::handle entry : list_items(list)) {
    require_dict(entry, "subnet_exports");
    zura::SubnetExportKeywords e;
    e.name = std::string(to_str(required(entry, "name", "export missing 'name'"), "name"));
    e.access = std::string(to_str(required(entry, "access", "export missing 'access'"), "access"));
    py::handle binding = required(entry, "binding", "export missing 'binding'");
    require_dict(binding, "binding");
    py::handle subnet = required(binding, "subnet", "binding missing 'subnet'");
    e.topology_epoch =
        to_int<uint32_t>(required(binding, "topology_epoch", "binding missing 'topology_epoch'"), "topology_epoch");
    require_dict(subnet, "subnet");
    e.authority_hex =
        std::string(to_str(required(subnet, "authority_hex", "subnet ref missing 'authority_hex'"), "authority_hex"));
    py::handle path = required(subnet, "path", "subnet ref missing 'path'");
    require_dict(path, "path");
    e.levels = to_levels(required(path, "levels", "subnet path missing 'levels'"), "levels");

    // Each export's own faults come before any fault of the names.
    zura::SubnetNamedExportDto dto;
    dto.name = e.name;
    dto.access = e.access;
    dto.binding.subnet.authority_hex = e.authority_hex;
    dto.binding.topology_epoch = e.topology_epoch;
    for (uint32_t level : e.levels) {
      if (level > 255) raise_provision(zura::SubnetProvisionErrorKind::InvalidPathLevel);
      dto.binding.subnet.path.levels.push_back(static_cast<uint8_t>(level));
    }
    if (auto core = dto.to_core(); !core) raise_provision(core.error());
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

ZavZuraSetup zura_setup_from_args(const std::array<py::handle, kZavZuraArgs>& a) {
  // Every argument's own Python type first.
  zura::ZavZuraKeywords k;
  k.bind_addr = std::string(to_str(a[kBindAddr], "bind_addr"));
  k.psk = std::string(to_str(a[kPsk], "psk"));
  if (given(a[kHeartbeat])) k.heartbeat_interval_ms = to_u64(a[kHeartbeat], "heartbeat_interval_ms");
  if (given(a[kSessionTimeout])) k.session_timeout_ms = to_u64(a[kSessionTimeout], "session_timeout_ms");
  if (given(a[kNumShards])) k.num_shards = to_int<uint16_t>(a[kNumShards], "num_shards");
  std::optional<py::object> seed;
  if (given(a[kIdentitySeed])) {
    (void)to_bytes(a[kIdentitySeed], "identity_seed");
    seed = py::reinterpret_borrow<py::object>(a[kIdentitySeed]);
  }
  std::optional<uint64_t> gc;
  if (given(a[kGcInterval])) gc = to_u64(a[kGcInterval], "capability_gc_interval_ms");
  std::optional<bool> require_signed;
  if (given(a[kRequireSigned])) require_signed = to_bool(a[kRequireSigned], "require_signed_capabilities");
  std::optional<std::vector<uint32_t>> subnet;
  if (given(a[kSubnet])) subnet = to_levels(a[kSubnet], "subnet");
  if (given(a[kSubnetPolicy])) require_dict(a[kSubnetPolicy], "subnet_policy");
  std::optional<std::string> reflex;
  if (given(a[kReflexOverride])) reflex = std::string(to_str(a[kReflexOverride], "reflex_override"));
  if (given(a[kTryPortMapping])) (void)to_bool(a[kTryPortMapping], "try_port_mapping");  // has no effect
  std::optional<bool> direct_upgrade;
  if (given(a[kAutoDirectUpgrade])) direct_upgrade = to_bool(a[kAutoDirectUpgrade], "auto_direct_upgrade");
  if (given(a[kPermissiveChannels])) (void)to_bool(a[kPermissiveChannels], "permissive_channels");
  if (given(a[kSubnetAuthorities])) require_list(a[kSubnetAuthorities], "subnet_authorities");
  std::optional<std::vector<uint32_t>> attachment;
  if (given(a[kSubnetAttachment])) attachment = to_levels(a[kSubnetAttachment], "subnet_attachment");
  std::optional<std::string> control;
  if (given(a[kSubnetControlChannel]))
    control = std::string(to_str(a[kSubnetControlChannel], "subnet_control_channel"));
  if (given(a[kSubnetExports])) require_list(a[kSubnetExports], "subnet_exports");

  // Then the values, in the order of construction.
  k.capability_gc_interval_ms = gc;
  k.require_signed_capabilities = require_signed;
  k.subnet = std::move(subnet);
  (void)apply(k);
  if (given(a[kSubnetPolicy])) convert_policy(a[kSubnetPolicy], k);
  k.reflex_override = std::move(reflex);
  k.auto_direct_upgrade = direct_upgrade;
  (void)apply(k);
  if (given(a[kSubnetAuthorities])) {
    k.subnet_authorities = convert_authorities(a[kSubnetAuthorities]);
    (void)apply(k);
  }
  k.subnet_attachment = std::move(attachment);
  (void)apply(k);
  k.subnet_control_channel = std::move(control);
  (void)apply(k);
  if (given(a[kSubnetExports])) k.subnet_exports = convert_exports(a[kSubnetExports]);
  zura::ZavZuraSettings settings = apply(k);
  // The exports are served from the mesh object; the node is not given them.
  settings.config.subnet_exports.clear();

  ZavZuraSetup out{std::move(settings.config),
                   std::make_shared<const zura::NamedSubnetExports>(std::move(settings.exports)), std::move(seed)};
  return out;
}

}  // namespace zav::python
