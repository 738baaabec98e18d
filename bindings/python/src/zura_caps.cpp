// Capability, filter, requirement and scope dictionaries to their core
// records.
#include "zura_caps.h"

#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/text_quote.h"
#include "convert.h"
#include "exceptions.h"
#include "zura/capability/capability_names.h"
#include "zura/capability/tag.h"

namespace zav::python {
namespace {

[[noreturn]] void raise_type_error(const std::string& text) { raise(PyExc_TypeError, text); }

// The value under `key`, or nothing for a missing key or None.
std::optional<py::object> lookup(py::handle dict, const char* key) {
  PyObject* v = PyObject_GetItem(dict.ptr(), py::str(key).ptr());
  if (v == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
      PyErr_Clear();
      return std::nullopt;
    }
    throw py::error_already_set();
  }
  auto obj = py::reinterpret_steal<py::object>(v);
  if (obj.is_none()) return std::nullopt;
  return obj;
}

std::string fold_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

uint16_t saturate_u16(uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, 0xFFFF)); }

// A list or tuple of str; a bare str is refused rather than split.
std::vector<std::string> str_sequence(py::handle value, const char* key) {
  if (PyUnicode_Check(value.ptr())) {
    PyErr_SetString(PyExc_TypeError, "Can't convert 'str' to a list of str");
    add_argument_note(key);
    throw py::error_already_set();
  }
  if (!PySequence_Check(value.ptr())) raise_not_instance(value, "Sequence", key);
  auto seq = py::reinterpret_steal<py::object>(PySequence_Fast(value.ptr(), "expected a sequence"));
  if (!seq) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.emplace_back(to_str(PySequence_Fast_GET_ITEM(seq.ptr(), i), key));
  return out;
}

// The items of a list, each required to be a dict.
std::vector<py::object> dict_items(const py::object& list, const char* what) {
  std::vector<py::object> out;
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
    if (!PyDict_Check(item.ptr())) raise_type_error(std::string(what) + " items must be dicts");
    out.push_back(std::move(item));
  }
  return out;
}

zura::GpuInfo gpu_info_from_dict(py::handle d) {
  zura::GpuInfo g;
  if (auto v = get_opt_str(d, "vendor")) g.vendor = parse_gpu_vendor(*v);
  if (auto v = get_opt_str(d, "model")) g.model = std::move(*v);
  if (auto v = get_opt_u32(d, "vram_gb")) g.vram_gb = *v;
  if (auto v = get_opt_u32(d, "compute_units")) g.compute_units = saturate_u16(*v);
  if (auto v = get_opt_u32(d, "tensor_cores")) g.tensor_cores = saturate_u16(*v);
  if (auto v = get_opt_u32(d, "fp16_tflops_x10")) g.fp16_tflops_x10 = *v;
  return g;
}

zura::AcceleratorInfo accelerator_from_dict(py::handle d) {
  zura::AcceleratorInfo a;
  if (auto v = get_opt_str(d, "kind")) a.kind = parse_accelerator_kind(*v);
  if (auto v = get_opt_str(d, "model")) a.model = std::move(*v);
  if (auto v = get_opt_u32(d, "memory_gb")) a.memory_gb = *v;
  if (auto v = get_opt_u32(d, "tops_x10")) a.tops_x10 = saturate_u16(*v);
  return a;
}

zura::HardwareCapabilities hardware_from_dict(py::handle d) {
  zura::HardwareCapabilities hw;
  auto cores = get_opt_u32(d, "cpu_cores");
  auto threads = get_opt_u32(d, "cpu_threads");
  // Threads without cores say nothing usable: both stay 0.
  if (cores) {
    hw.cpu_cores = saturate_u16(*cores);
    hw.cpu_threads = threads ? saturate_u16(*threads) : hw.cpu_cores;
  }
  if (auto v = get_opt_u32(d, "memory_gb")) hw.memory_gb = *v;
  if (auto g = get_opt_dict(d, "gpu")) hw.gpu = gpu_info_from_dict(*g);
  if (auto list = get_opt_list(d, "additional_gpus"))
    for (const auto& item : dict_items(*list, "additional_gpus")) hw.additional_gpus.push_back(gpu_info_from_dict(item));
  if (auto v = get_opt_u64(d, "storage_gb")) hw.storage_gb = *v;
  if (auto v = get_opt_u32(d, "network_gbps")) hw.network_gbps = *v;
  if (auto list = get_opt_list(d, "accelerators"))
    for (const auto& item : dict_items(*list, "accelerators")) hw.add_accelerator(accelerator_from_dict(item));
  return hw;
}

std::vector<zura::NameVersion> pair_vec_from_list(const py::object& list, const char* key) {
  std::vector<zura::NameVersion> out;
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::vector<std::string> item = str_sequence(PyList_GET_ITEM(list.ptr(), i), key);
    if (item.size() >= 2) out.emplace_back(std::move(item[0]), std::move(item[1]));
  }
  return out;
}

zura::SoftwareCapabilities software_from_dict(py::handle d) {
  zura::SoftwareCapabilities sw;
  if (auto v = get_opt_str(d, "os")) sw.os = std::move(*v);
  if (auto v = get_opt_str(d, "os_version")) sw.os_version = std::move(*v);
  if (auto l = get_opt_list(d, "runtimes")) sw.runtimes = pair_vec_from_list(*l, "runtimes");
  if (auto l = get_opt_list(d, "frameworks")) sw.frameworks = pair_vec_from_list(*l, "frameworks");
  if (auto v = get_opt_str(d, "cuda_version")) sw.cuda_version = std::move(*v);
  if (auto l = get_opt_list(d, "drivers")) sw.drivers = pair_vec_from_list(*l, "drivers");
  return sw;
}

zura::ModelCapability model_from_dict(py::handle d) {
  zura::ModelCapability m;
  m.modalities = {zura::Modality::Text};
  if (auto v = get_opt_str(d, "model_id")) m.model_id = std::move(*v);
  if (auto v = get_opt_str(d, "family")) m.family = std::move(*v);
  if (auto v = get_opt_u32(d, "parameters_b_x10")) m.parameters_b_x10 = *v;
  if (auto v = get_opt_u32(d, "context_length")) m.context_length = *v;
  if (auto v = get_opt_str(d, "quantization")) m.quantization = std::move(*v);
  for (const std::string& name : get_opt_str_list(d, "modalities")) {
    zura::Modality mod = parse_modality(name);
    if (std::find(m.modalities.begin(), m.modalities.end(), mod) == m.modalities.end()) m.modalities.push_back(mod);
  }
  if (auto v = get_opt_u32(d, "tokens_per_sec")) m.tokens_per_sec = *v;
  if (auto v = get_opt_bool(d, "loaded")) m.loaded = *v;
  return m;
}

zura::ToolCapability tool_from_dict(py::handle d) {
  zura::ToolCapability t;
  t.version = "1.0.0";
  if (auto v = get_opt_str(d, "tool_id")) t.tool_id = std::move(*v);
  if (auto v = get_opt_str(d, "name")) t.name = std::move(*v);
  if (auto v = get_opt_str(d, "version")) t.version = std::move(*v);
  if (auto v = get_opt_str(d, "input_schema")) t.input_schema = std::move(*v);
  if (auto v = get_opt_str(d, "output_schema")) t.output_schema = std::move(*v);
  for (std::string& r : get_opt_str_list(d, "requires")) t.requires_.push_back(std::move(r));
  if (auto v = get_opt_u32(d, "estimated_time_ms")) t.estimated_time_ms = *v;
  if (auto v = get_opt_bool(d, "stateless")) t.stateless = *v;
  return t;
}

zura::ResourceLimits limits_from_dict(py::handle d) {
  zura::ResourceLimits l;
  if (auto v = get_opt_u32(d, "max_concurrent_requests")) l.max_concurrent_requests = *v;
  if (auto v = get_opt_u32(d, "max_tokens_per_request")) l.max_tokens_per_request = *v;
  if (auto v = get_opt_u32(d, "rate_limit_rpm")) l.rate_limit_rpm = *v;
  if (auto v = get_opt_u32(d, "max_batch_size")) l.max_batch_size = *v;
  if (auto v = get_opt_u32(d, "max_input_bytes")) l.max_input_bytes = *v;
  if (auto v = get_opt_u32(d, "max_output_bytes")) l.max_output_bytes = *v;
  return l;
}

// The float's text as the error messages show it: NaN, inf, -inf.
std::string weight_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{}", v);
}

[[noreturn]] void raise_scope_unset(const std::string& kind) {
  raise(PyExc_ValueError, "scope filter {'kind': '" + kind + "'} requires a non-empty '" + kind +
                              "'; refusing to widen the query to the whole mesh");
}

std::vector<std::string> non_empty(std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& s) { return s.empty(); });
  return names;
}

}  // namespace

std::optional<std::string> get_opt_str(py::handle dict, const char* key) {
  auto v = lookup(dict, key);
  if (!v) return std::nullopt;
  return std::string(to_str(*v, key));
}

std::optional<uint32_t> get_opt_u32(py::handle dict, const char* key) {
  auto v = lookup(dict, key);
  if (!v) return std::nullopt;
  return to_int<uint32_t>(*v, key);
}

std::optional<uint64_t> get_opt_u64(py::handle dict, const char* key) {
  auto v = lookup(dict, key);
  if (!v) return std::nullopt;
  return to_u64(*v, key);
}

std::optional<bool> get_opt_bool(py::handle dict, const char* key) {
  auto v = lookup(dict, key);
  if (!v) return std::nullopt;
  if (!PyBool_Check(v->ptr())) raise_not_instance(*v, "bool", key);
  return v->ptr() == Py_True;
}

std::optional<py::object> get_opt_dict(py::handle dict, const char* key) {
  auto v = lookup(dict, key);
  if (v && !PyDict_Check(v->ptr())) raise_type_error("field " + base::quoted_form(key) + " must be a dict");
  return v;
}

std::optional<py::object> get_opt_list(py::handle dict, const char* key) {
  auto v = lookup(dict, key);
  if (v && !PyList_Check(v->ptr())) raise_type_error("field " + base::quoted_form(key) + " must be a list");
  return v;
}

std::vector<std::string> get_opt_str_list(py::handle dict, const char* key) {
  auto v = lookup(dict, key);
  if (!v) return {};
  return str_sequence(*v, key);
}

zura::Modality parse_modality(std::string_view name) {
  if (auto m = zura::parse_modality(name)) return *m;
  raise(PyExc_ValueError, "Invalid modality: " + fold_ascii(name) +
                              ". Use one of: text, image, audio, video, code, embedding, tool-use");
}

zura::GpuVendor parse_gpu_vendor(std::string_view name) { return zura::parse_gpu_vendor(name); }

zura::AcceleratorKind parse_accelerator_kind(std::string_view name) {
  static constexpr std::string_view kNames[] = {"tpu", "npu", "fpga", "asic", "dsp"};
  std::string folded = fold_ascii(name);
  for (size_t i = 0; i < std::size(kNames); ++i)
    if (kNames[i] == folded) return static_cast<zura::AcceleratorKind>(i + 1);
  return zura::AcceleratorKind::Other;
}

CapabilityRecords capability_records_from_py(py::handle caps) {
  CapabilityRecords r;
  if (auto d = get_opt_dict(caps, "hardware")) r.hardware = hardware_from_dict(*d);
  if (auto d = get_opt_dict(caps, "software")) r.software = software_from_dict(*d);
  if (auto l = get_opt_list(caps, "models"))
    for (const auto& item : dict_items(*l, "models")) r.models.push_back(model_from_dict(item));
  if (auto l = get_opt_list(caps, "tools"))
    for (const auto& item : dict_items(*l, "tools")) r.tools.push_back(tool_from_dict(item));
  for (const std::string& text : get_opt_str_list(caps, "tags")) {
    // Only the empty text is refused, and it is skipped.
    auto tag = zura::Tag::parse(text);
    if (tag) r.tags.push_back(std::move(*tag));
  }
  if (auto d = get_opt_dict(caps, "limits")) r.limits = limits_from_dict(*d);
  return r;
}

zura::CapabilitySet capability_set_from_records(CapabilityRecords r) {
  zura::CapabilitySet set;
  if (r.hardware) set = std::move(set).with_hardware(std::move(*r.hardware));
  if (r.software) set = std::move(set).with_software(std::move(*r.software));
  for (auto& m : r.models) set = std::move(set).add_model(std::move(m));
  for (auto& t : r.tools) set = std::move(set).add_tool(std::move(t));
  for (auto& tag : r.tags) set.tags.insert(std::move(tag));
  if (r.limits) set = std::move(set).with_limits(*r.limits);
  return set;
}

zura::CapabilitySet capability_set_from_py(py::handle caps) {
  return capability_set_from_records(capability_records_from_py(caps));
}

zura::CapabilityFilter capability_filter_from_py(py::handle d) {
  zura::CapabilityFilter f;
  f.require_tags = get_opt_str_list(d, "require_tags");
  f.require_models = get_opt_str_list(d, "require_models");
  f.require_tools = get_opt_str_list(d, "require_tools");
  f.min_memory_gb = get_opt_u32(d, "min_memory_gb");
  if (auto v = get_opt_bool(d, "require_gpu"); v && *v) f.require_gpu = true;
  if (auto v = get_opt_str(d, "gpu_vendor")) {
    f.gpu_vendor = parse_gpu_vendor(*v);
    f.require_gpu = true;
  }
  if (auto v = get_opt_u32(d, "min_vram_gb")) {
    f.min_vram_gb = *v;
    f.require_gpu = true;
  }
  f.min_context_length = get_opt_u32(d, "min_context_length");
  for (const std::string& name : get_opt_str_list(d, "require_modalities"))
    f = std::move(f).require_modality(parse_modality(name));
  return f;
}

float get_weight(py::handle dict, const char* key) {
  auto v = lookup(dict, key);
  if (!v) return 0.0F;
  double value = PyFloat_AsDouble(v->ptr());
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_type_error("capability requirement weight " + base::quoted_form(key) + " must be a number");
  }
  if (!std::isfinite(value)) {
    raise(PyExc_ValueError, "capability requirement weight " + base::quoted_form(key) + " must be finite, got " +
                                weight_text(value) +
                                "; finite values outside [0.0, 1.0] are clamped, but nan and inf have no "
                                "meaningful clamp");
  }
  auto narrowed = static_cast<float>(value);
  if (!(narrowed >= 0.0F)) return 0.0F;  // NaN included
  return narrowed > 1.0F ? 1.0F : narrowed;
}

zura::CapabilityRequirement capability_requirement_from_py(py::handle d) {
  zura::CapabilityRequirement r;
  if (auto f = get_opt_dict(d, "filter")) r.filter = capability_filter_from_py(*f);
  r.prefer_more_memory = get_weight(d, "prefer_more_memory");
  r.prefer_more_vram = get_weight(d, "prefer_more_vram");
  r.prefer_faster_inference = get_weight(d, "prefer_faster_inference");
  r.prefer_loaded_models = get_weight(d, "prefer_loaded_models");
  return r;
}

ScopeFilterOwned scope_filter_from_py(py::handle d) {
  using S = zura::ScopeFilter;
  std::string kind = get_opt_str(d, "kind").value_or("any");
  if (kind == "any") return S{S::Any{}};
  if (kind == "global_only" || kind == "globalOnly") return S{S::GlobalOnly{}};
  if (kind == "same_subnet" || kind == "sameSubnet") return S{S::SameSubnet{}};
  if (kind == "tenant" || kind == "region") {
    auto name = get_opt_str(d, kind.c_str());
    if (!name || name->empty()) raise_scope_unset(kind);
    if (kind == "tenant") return S{S::Tenant{std::move(*name)}};
    return S{S::Region{std::move(*name)}};
  }
  if (kind == "tenants" || kind == "regions") {
    auto names = non_empty(get_opt_str_list(d, kind.c_str()));
    if (names.empty()) raise_scope_unset(kind);
    if (kind == "tenants") return S{S::Tenants{std::move(names)}};
    return S{S::Regions{std::move(names)}};
  }
  raise(PyExc_ValueError, "unknown scope filter kind " + base::quoted_form(kind) +
                              "; expected one of: any, global_only, same_subnet, tenant, tenants, region, regions");
}

void add_normalize_gpu_vendor(Registrar& r) {
  r.add_function(
      "normalize_gpu_vendor",
      [](py::handle vendor) {
        return std::string(zura::gpu_vendor_name(parse_gpu_vendor(to_str(vendor, "vendor"))));
      },
      py::arg("vendor"),
      "normalize_gpu_vendor(vendor)\n--\n\n"
      "Normalize a GPU vendor string to its canonical lowercase form.\n\n"
      "Letter case is ignored; a vendor the mesh does not know is \"unknown\".\n\n"
      "Returns:\n    One of \"nvidia\", \"amd\", \"intel\", \"apple\", \"qualcomm\", \"unknown\"");
}

// ---- test hooks ----
namespace {

py::dict gpu_view(const zura::GpuInfo& g) {
  py::dict d;
  d["vendor"] = std::string(zura::gpu_vendor_name(g.vendor));
  d["model"] = g.model;
  d["vram_gb"] = g.vram_gb;
  d["compute_units"] = g.compute_units;
  d["tensor_cores"] = g.tensor_cores;
  d["fp16_tflops_x10"] = g.fp16_tflops_x10;
  return d;
}

py::list pairs_view(const std::vector<zura::NameVersion>& pairs) {
  py::list out;
  for (const auto& [a, b] : pairs) out.append(py::make_tuple(a, b));
  return out;
}

py::list modalities_view(const std::vector<zura::Modality>& ms) {
  py::list out;
  for (zura::Modality m : ms) out.append(std::string(zura::modality_name(m)));
  return out;
}

py::object optional_view(const std::optional<std::string>& s) { return s ? py::object(py::str(*s)) : py::none(); }
py::object optional_view(const std::optional<uint32_t>& v) { return v ? py::object(py::int_(*v)) : py::none(); }

py::dict records_view(const CapabilityRecords& r) {
  py::dict out;
  if (r.hardware) {
    const auto& hw = *r.hardware;
    py::dict d;
    d["cpu_cores"] = hw.cpu_cores;
    d["cpu_threads"] = hw.cpu_threads;
    d["memory_gb"] = hw.memory_gb;
    d["gpu"] = hw.gpu ? py::object(gpu_view(*hw.gpu)) : py::none();
    py::list extra;
    for (const auto& g : hw.additional_gpus) extra.append(gpu_view(g));
    d["additional_gpus"] = extra;
    d["storage_gb"] = hw.storage_gb;
    d["network_gbps"] = hw.network_gbps;
    py::list accels;
    static constexpr const char* kKinds[] = {"unknown", "tpu", "npu", "fpga", "asic", "dsp"};
    for (const auto& a : hw.accelerators) {
      py::dict ad;
      ad["kind"] = kKinds[static_cast<size_t>(a.kind)];
      ad["model"] = a.model;
      ad["memory_gb"] = a.memory_gb;
      ad["tops_x10"] = a.tops_x10;
      accels.append(ad);
    }
    d["accelerators"] = accels;
    out["hardware"] = d;
  }
  if (r.software) {
    const auto& sw = *r.software;
    py::dict d;
    d["os"] = sw.os;
    d["os_version"] = sw.os_version;
    d["runtimes"] = pairs_view(sw.runtimes);
    d["frameworks"] = pairs_view(sw.frameworks);
    d["cuda_version"] = optional_view(sw.cuda_version);
    d["drivers"] = pairs_view(sw.drivers);
    out["software"] = d;
  }
  py::list models;
  for (const auto& m : r.models) {
    py::dict d;
    d["model_id"] = m.model_id;
    d["family"] = m.family;
    d["parameters_b_x10"] = m.parameters_b_x10;
    d["context_length"] = m.context_length;
    d["quantization"] = optional_view(m.quantization);
    d["modalities"] = modalities_view(m.modalities);
    d["tokens_per_sec"] = m.tokens_per_sec;
    d["loaded"] = m.loaded;
    models.append(d);
  }
  out["models"] = models;
  py::list tools;
  for (const auto& t : r.tools) {
    py::dict d;
    d["tool_id"] = t.tool_id;
    d["name"] = t.name;
    d["version"] = t.version;
    d["input_schema"] = optional_view(t.input_schema);
    d["output_schema"] = optional_view(t.output_schema);
    py::list req;
    for (const auto& s : t.requires_) req.append(s);
    d["requires"] = req;
    d["estimated_time_ms"] = t.estimated_time_ms;
    d["stateless"] = t.stateless;
    tools.append(d);
  }
  out["tools"] = tools;
  if (r.limits) {
    const auto& l = *r.limits;
    py::dict d;
    d["max_concurrent_requests"] = l.max_concurrent_requests;
    d["max_tokens_per_request"] = l.max_tokens_per_request;
    d["rate_limit_rpm"] = l.rate_limit_rpm;
    d["max_batch_size"] = l.max_batch_size;
    d["max_input_bytes"] = l.max_input_bytes;
    d["max_output_bytes"] = l.max_output_bytes;
    out["limits"] = d;
  }
  return out;
}

py::dict filter_view(const zura::CapabilityFilter& f) {
  py::dict d;
  auto strs = [](const std::vector<std::string>& v) {
    py::list l;
    for (const auto& s : v) l.append(s);
    return l;
  };
  d["require_tags"] = strs(f.require_tags);
  d["require_models"] = strs(f.require_models);
  d["require_tools"] = strs(f.require_tools);
  d["min_memory_gb"] = optional_view(f.min_memory_gb);
  d["require_gpu"] = f.require_gpu;
  d["gpu_vendor"] = f.gpu_vendor ? py::object(py::str(std::string(zura::gpu_vendor_name(*f.gpu_vendor)))) : py::none();
  d["min_vram_gb"] = optional_view(f.min_vram_gb);
  d["min_context_length"] = optional_view(f.min_context_length);
  d["require_modalities"] = modalities_view(f.require_modalities);
  return d;
}

py::tuple scope_view(const ScopeFilterOwned& s) {
  using S = zura::ScopeFilter;
  auto list = [](const std::vector<std::string>& v) {
    py::list l;
    for (const auto& x : v) l.append(x);
    return l;
  };
  return std::visit(
      [&](const auto& v) -> py::tuple {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, S::Any>) return py::make_tuple("any");
        else if constexpr (std::is_same_v<V, S::GlobalOnly>) return py::make_tuple("global_only");
        else if constexpr (std::is_same_v<V, S::SameSubnet>) return py::make_tuple("same_subnet");
        else if constexpr (std::is_same_v<V, S::Tenant>) return py::make_tuple("tenant", v.tenant);
        else if constexpr (std::is_same_v<V, S::Tenants>) return py::make_tuple("tenants", list(v.tenants));
        else if constexpr (std::is_same_v<V, S::Region>) return py::make_tuple("region", v.region);
        else return py::make_tuple("regions", list(v.regions));
      },
      s.scope);
}

}  // namespace

void add_capability_testing(py::module_& testing) {
  testing.def("capability_records", [](py::dict caps) { return records_view(capability_records_from_py(caps)); });
  testing.def("capability_set_tags", [](py::dict caps) {
    zura::CapabilitySet set = capability_set_from_py(caps);
    std::vector<std::string> texts;
    for (const auto& t : set.tags) texts.push_back(t.to_string());
    std::sort(texts.begin(), texts.end());
    py::list out;
    for (const auto& t : texts) out.append(t);
    return out;
  });
  testing.def("capability_filter", [](py::dict f) { return filter_view(capability_filter_from_py(f)); });
  testing.def("capability_requirement", [](py::dict r) {
    zura::CapabilityRequirement req = capability_requirement_from_py(r);
    return py::make_tuple(filter_view(req.filter), req.prefer_more_memory, req.prefer_more_vram,
                          req.prefer_faster_inference, req.prefer_loaded_models);
  });
  testing.def("scope_filter", [](py::dict s) { return scope_view(scope_filter_from_py(s)); });
}

}  // namespace zav::python
