// What a C host's node offers and which peers offer what: the capability-set
// document behind the announcement, and the requirement and scope documents
// of the local capability queries.
#include "ffi/zura_caps.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "ffi/guard.h"
#include "ffi/text.h"
#include "ffi/zura.h"
#include "zura/capability/capability_names.h"
#include "zura/capability/sections.h"
#include "zura/capability/tag.h"
#include "zura/capability/tool_capability.h"
#include "zura/fold/capability_bridge.h"
#include "zura/node/folds.h"
#include "zura/node/zura_node.h"

namespace zav::ffi {

namespace json = base::json;

namespace {

// Inner records: a field that may be null may be left out of the object,
// but in the array form only the plain fields at the end may go, so each
// record's shortest array runs up to its last nullable field.
struct GpuJson {
  std::optional<std::string> vendor;
  std::string model;
  uint32_t vram_gb = 0;
  std::optional<uint32_t> compute_units;
  std::optional<uint32_t> tensor_cores;
  std::optional<uint32_t> fp16_tflops_x10;
  static constexpr auto json_record() {
    using D = GpuJson;
    return json::record<D>("struct GpuJson", json::opt("vendor", &D::vendor), json::with_default("model", &D::model),
                           json::with_default("vram_gb", &D::vram_gb), json::opt("compute_units", &D::compute_units),
                           json::opt("tensor_cores", &D::tensor_cores),
                           json::opt("fp16_tflops_x10", &D::fp16_tflops_x10))
        .min_array(6);
  }
};

struct AcceleratorJson {
  std::string kind;
  std::string model;
  std::optional<uint32_t> memory_gb;
  std::optional<uint32_t> tops_x10;
  static constexpr auto json_record() {
    using D = AcceleratorJson;
    return json::record<D>("struct AcceleratorJson", json::with_default("kind", &D::kind),
                           json::with_default("model", &D::model), json::opt("memory_gb", &D::memory_gb),
                           json::opt("tops_x10", &D::tops_x10))
        .min_array(4);
  }
};

struct HardwareJson {
  std::optional<uint32_t> cpu_cores;
  std::optional<uint32_t> cpu_threads;
  std::optional<uint32_t> memory_gb;
  std::optional<GpuJson> gpu;
  std::vector<GpuJson> additional_gpus;
  std::optional<uint64_t> storage_gb;
  std::optional<uint32_t> network_gbps;
  std::vector<AcceleratorJson> accelerators;
  static constexpr auto json_record() {
    using D = HardwareJson;
    return json::record<D>("struct HardwareJson", json::opt("cpu_cores", &D::cpu_cores),
                           json::opt("cpu_threads", &D::cpu_threads), json::opt("memory_gb", &D::memory_gb),
                           json::opt("gpu", &D::gpu), json::with_default("additional_gpus", &D::additional_gpus),
                           json::opt("storage_gb", &D::storage_gb), json::opt("network_gbps", &D::network_gbps),
                           json::with_default("accelerators", &D::accelerators))
        .min_array(7);
  }
};

struct SoftwareJson {
  std::optional<std::string> os;
  std::optional<std::string> os_version;
  std::vector<std::vector<std::string>> runtimes;
  std::vector<std::vector<std::string>> frameworks;
  std::optional<std::string> cuda_version;
  std::vector<std::vector<std::string>> drivers;
  static constexpr auto json_record() {
    using D = SoftwareJson;
    return json::record<D>("struct SoftwareJson", json::opt("os", &D::os), json::opt("os_version", &D::os_version),
                           json::with_default("runtimes", &D::runtimes),
                           json::with_default("frameworks", &D::frameworks),
                           json::opt("cuda_version", &D::cuda_version), json::with_default("drivers", &D::drivers))
        .min_array(5);
  }
};

struct ModelJson {
  std::string model_id;
  std::string family;
  std::optional<uint32_t> parameters_b_x10;
  std::optional<uint32_t> context_length;
  std::optional<std::string> quantization;
  std::vector<std::string> modalities;
  std::optional<uint32_t> tokens_per_sec;
  std::optional<bool> loaded;
  static constexpr auto json_record() {
    using D = ModelJson;
    return json::record<D>("struct ModelJson", json::with_default("model_id", &D::model_id),
                           json::with_default("family", &D::family),
                           json::opt("parameters_b_x10", &D::parameters_b_x10),
                           json::opt("context_length", &D::context_length),
                           json::opt("quantization", &D::quantization),
                           json::with_default("modalities", &D::modalities),
                           json::opt("tokens_per_sec", &D::tokens_per_sec), json::opt("loaded", &D::loaded))
        .min_array(8);
  }
};

struct ToolJson {
  std::string tool_id;
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> input_schema;
  std::optional<std::string> output_schema;
  std::vector<std::string> requires_;
  std::optional<uint32_t> estimated_time_ms;
  std::optional<bool> stateless;
  static constexpr auto json_record() {
    using D = ToolJson;
    return json::record<D>("struct ToolJson", json::with_default("tool_id", &D::tool_id),
                           json::with_default("name", &D::name), json::opt("version", &D::version),
                           json::opt("input_schema", &D::input_schema),
                           json::opt("output_schema", &D::output_schema), json::with_default("requires", &D::requires_),
                           json::opt("estimated_time_ms", &D::estimated_time_ms),
                           json::opt("stateless", &D::stateless))
        .min_array(8);
  }
};

struct LimitsJson {
  std::optional<uint32_t> max_concurrent_requests;
  std::optional<uint32_t> max_tokens_per_request;
  std::optional<uint32_t> rate_limit_rpm;
  std::optional<uint32_t> max_batch_size;
  std::optional<uint32_t> max_input_bytes;
  std::optional<uint32_t> max_output_bytes;
  static constexpr auto json_record() {
    using D = LimitsJson;
    return json::record<D>("struct LimitsJson", json::opt("max_concurrent_requests", &D::max_concurrent_requests),
                           json::opt("max_tokens_per_request", &D::max_tokens_per_request),
                           json::opt("rate_limit_rpm", &D::rate_limit_rpm),
                           json::opt("max_batch_size", &D::max_batch_size),
                           json::opt("max_input_bytes", &D::max_input_bytes),
                           json::opt("max_output_bytes", &D::max_output_bytes))
        .min_array(6);
  }
};

struct CapabilitySetJson {
  std::optional<HardwareJson> hardware;
  std::optional<SoftwareJson> software;
  std::vector<ModelJson> models;
  std::vector<ToolJson> tools;
  std::vector<std::string> tags;
  std::optional<LimitsJson> limits;
  static constexpr auto json_record() {
    using D = CapabilitySetJson;
    return json::record<D>("struct CapabilitySetJson", json::opt("hardware", &D::hardware),
                           json::opt("software", &D::software), json::with_default("models", &D::models),
                           json::with_default("tools", &D::tools), json::with_default("tags", &D::tags),
                           json::opt("limits", &D::limits))
        .min_array(0);
  }
};

// The filter stays a generic value here so that the filter reader shared
// with the channel rules converts it; its faults are the requirement's.
struct CapabilityRequirementJson {
  std::optional<base::json::Value> filter;
  float prefer_more_memory = 0;
  float prefer_more_vram = 0;
  float prefer_faster_inference = 0;
  float prefer_loaded_models = 0;
  static constexpr auto json_record() {
    using D = CapabilityRequirementJson;
    return json::record<D>("struct CapabilityRequirementJson", json::opt_not_null("filter", &D::filter),
                           json::with_default("prefer_more_memory", &D::prefer_more_memory),
                           json::with_default("prefer_more_vram", &D::prefer_more_vram),
                           json::with_default("prefer_faster_inference", &D::prefer_faster_inference),
                           json::with_default("prefer_loaded_models", &D::prefer_loaded_models))
        .min_array(0);
  }
};

struct ScopeFilterJson {
  std::string kind;
  std::optional<std::string> tenant;
  std::optional<std::vector<std::string>> tenants;
  std::optional<std::string> region;
  std::optional<std::vector<std::string>> regions;
  static constexpr auto json_record() {
    using D = ScopeFilterJson;
    return json::record<D>("struct ScopeFilterJson", json::field("kind", &D::kind), json::opt("tenant", &D::tenant),
                           json::opt("tenants", &D::tenants), json::opt("region", &D::region),
                           json::opt("regions", &D::regions))
        .min_array(1);
  }
};

[[nodiscard]] uint16_t sat16(uint32_t v) noexcept { return static_cast<uint16_t>(std::min<uint32_t>(v, 65535)); }

[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

[[nodiscard]] zura::AcceleratorKind accelerator_kind(std::string_view text) noexcept {
  static constexpr std::array<std::string_view, 5> kNames{"tpu", "npu", "fpga", "asic", "dsp"};
  for (size_t i = 0; i < kNames.size(); ++i)
    if (ascii_iequals(text, kNames[i])) return static_cast<zura::AcceleratorKind>(i + 1);
  return zura::AcceleratorKind::Other;
}

[[nodiscard]] zura::GpuInfo gpu_from(const GpuJson& g) {
  zura::GpuInfo out;
  if (g.vendor) out.vendor = zura::parse_gpu_vendor(*g.vendor);
  out.model = g.model;
  out.vram_gb = g.vram_gb;
  out.compute_units = sat16(g.compute_units.value_or(0));
  out.tensor_cores = sat16(g.tensor_cores.value_or(0));
  out.fp16_tflops_x10 = g.fp16_tflops_x10.value_or(0);
  return out;
}

[[nodiscard]] zura::HardwareCapabilities hardware_from(const HardwareJson& h) {
  zura::HardwareCapabilities out;
  if (h.cpu_cores) {
    out.cpu_cores = sat16(*h.cpu_cores);
    out.cpu_threads = h.cpu_threads ? sat16(*h.cpu_threads) : out.cpu_cores;
  }
  out.memory_gb = h.memory_gb.value_or(0);
  out.storage_gb = h.storage_gb.value_or(0);
  out.network_gbps = h.network_gbps.value_or(0);
  if (h.gpu) out.gpu = gpu_from(*h.gpu);
  for (const GpuJson& g : h.additional_gpus) out.additional_gpus.push_back(gpu_from(g));
  for (const AcceleratorJson& a : h.accelerators)
    out.accelerators.push_back(
        {accelerator_kind(a.kind), a.model, a.memory_gb.value_or(0), sat16(a.tops_x10.value_or(0))});
  return out;
}

// Name/version lists: the first two strings of each list, shorter lists dropped.
[[nodiscard]] std::vector<zura::NameVersion> pair_vec(std::vector<std::vector<std::string>>&& lists) {
  std::vector<zura::NameVersion> out;
  for (auto& l : lists)
    if (l.size() >= 2) out.emplace_back(std::move(l[0]), std::move(l[1]));
  return out;
}

[[nodiscard]] std::optional<zura::Modality> parse_modality_cap(std::string_view name) {
  if (name.empty()) return std::nullopt;
  return zura::parse_modality(name);
}

void add_tag_text(zura::CapabilitySet& set, const std::string& t) {
  static constexpr std::string_view kTenant = "scope:tenant:";
  static constexpr std::string_view kRegion = "scope:region:";
  if (t == zura::kSubnetLocalScopeTag) {
    set = std::move(set).with_subnet_local_scope();
  } else if (t.starts_with(kTenant) || t.starts_with(kRegion)) {
    // The user-tag reader refuses the reserved prefix; these two scope forms
    // are the host's to declare.
    if (t.size() == kTenant.size()) return;
    if (auto tag = zura::Tag::parse(t)) set.tags.insert(std::move(*tag));
  } else {
    set = std::move(set).add_tag(t);
  }
}

[[nodiscard]] std::optional<zura::CapabilityRequirement> requirement_from(CapabilityRequirementJson&& j) {
  zura::CapabilityRequirement out;
  if (j.filter) {
    auto f = capability_filter_from_json(base::json::to_string(*j.filter));
    if (!f) return std::nullopt;
    out.filter = std::move(*f);
  }
  // A comparison with NaN is false, so NaN falls to 0 with the negatives.
  auto clamp01 = [](float w) { return w > 1.0f ? 1.0f : (w > 0.0f ? w : 0.0f); };
  out.prefer_more_memory = clamp01(j.prefer_more_memory);
  out.prefer_more_vram = clamp01(j.prefer_more_vram);
  out.prefer_faster_inference = clamp01(j.prefer_faster_inference);
  out.prefer_loaded_models = clamp01(j.prefer_loaded_models);
  return out;
}

[[nodiscard]] std::optional<std::vector<std::string>> non_empty(std::optional<std::vector<std::string>>&& list) {
  if (!list) return std::nullopt;
  std::erase_if(*list, [](const std::string& s) { return s.empty(); });
  if (list->empty()) return std::nullopt;
  return std::move(*list);
}

[[nodiscard]] std::optional<zura::ScopeFilter> scope_from(ScopeFilterJson&& j) {
  using S = zura::ScopeFilter;
  const std::string& k = j.kind;
  if (k == "any") return S{S::Any{}};
  if (k == "global_only" || k == "globalOnly") return S{S::GlobalOnly{}};
  if (k == "same_subnet" || k == "sameSubnet") return S{S::SameSubnet{}};
  if (k == "tenant") {
    if (!j.tenant || j.tenant->empty()) return std::nullopt;
    return S{S::Tenant{std::move(*j.tenant)}};
  }
  if (k == "region") {
    if (!j.region || j.region->empty()) return std::nullopt;
    return S{S::Region{std::move(*j.region)}};
  }
  if (k == "tenants") {
    auto l = non_empty(std::move(j.tenants));
    if (!l) return std::nullopt;
    return S{S::Tenants{std::move(*l)}};
  }
  if (k == "regions") {
    auto l = non_empty(std::move(j.regions));
    if (!l) return std::nullopt;
    return S{S::Regions{std::move(*l)}};
  }
  return std::nullopt;
}

[[nodiscard]] std::string id_list_json(const std::vector<uint64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

rt::Task<int32_t> announce_task(std::shared_ptr<zura::ZuraNode> node, zura::CapabilitySet caps) {
  auto r = co_await node->announce_capabilities(std::move(caps));
  co_return r ? code(MeshCode::Ok) : code(MeshCode::AnnounceFailed);
}

constexpr Fail<int32_t> kZuraFail = fail_of<int32_t>(HandleKind::Zura);

void write_found(std::optional<uint64_t> id, uint64_t* out_id, int32_t* out_found) {
  if (id) *out_id = *id;
  *out_found = id ? 1 : 0;
}

}  // namespace

std::optional<zura::CapabilitySet> capability_set_from_json(std::string_view text) {
  auto doc = json::decode<CapabilitySetJson>(text);
  if (!doc) return std::nullopt;
  CapabilitySetJson& j = *doc;
  zura::CapabilitySet set;
  if (j.hardware) set.set_hardware(hardware_from(*j.hardware));
  if (j.software) {
    SoftwareJson& s = *j.software;
    zura::SoftwareCapabilities sw;
    sw.os = s.os.value_or("");
    sw.os_version = s.os_version.value_or("");
    sw.runtimes = pair_vec(std::move(s.runtimes));
    sw.frameworks = pair_vec(std::move(s.frameworks));
    sw.drivers = pair_vec(std::move(s.drivers));
    sw.cuda_version = std::move(s.cuda_version);
    set.set_software(std::move(sw));
  }
  for (ModelJson& m : j.models) {
    zura::ModelCapability model;
    model.model_id = std::move(m.model_id);
    model.family = std::move(m.family);
    model.modalities.push_back(zura::Modality::Text);
    for (const std::string& name : m.modalities) {
      auto mod = parse_modality_cap(name);
      if (!mod) return std::nullopt;
      if (std::find(model.modalities.begin(), model.modalities.end(), *mod) == model.modalities.end())
        model.modalities.push_back(*mod);
    }
    model.parameters_b_x10 = m.parameters_b_x10.value_or(0);
    model.context_length = m.context_length.value_or(0);
    model.tokens_per_sec = m.tokens_per_sec.value_or(0);
    model.quantization = std::move(m.quantization);
    model.loaded = m.loaded.value_or(false);
    set = std::move(set).add_model(std::move(model));
  }
  for (ToolJson& t : j.tools) {
    zura::ToolCapability tool;
    tool.tool_id = std::move(t.tool_id);
    tool.name = std::move(t.name);
    tool.version = t.version ? std::move(*t.version) : std::string(zura::kDefaultToolVersion);
    tool.input_schema = std::move(t.input_schema);
    tool.output_schema = std::move(t.output_schema);
    tool.requires_ = std::move(t.requires_);
    tool.estimated_time_ms = t.estimated_time_ms.value_or(0);
    tool.stateless = t.stateless.value_or(true);
    set = std::move(set).add_tool(std::move(tool));
  }
  for (const std::string& t : j.tags) add_tag_text(set, t);
  if (j.limits) {
    const LimitsJson& l = *j.limits;
    set.set_limits({l.max_concurrent_requests.value_or(0), l.max_tokens_per_request.value_or(0),
                    l.rate_limit_rpm.value_or(0), l.max_batch_size.value_or(0), l.max_input_bytes.value_or(0),
                    l.max_output_bytes.value_or(0)});
  }
  return set;
}

}  // namespace zav::ffi

using namespace zav::ffi;
namespace zura = zav::zura;
namespace json = zav::base::json;

extern "C" {

ZAV_EXPORT int32_t zav_zura_announce_capabilities(ZavZura* zura, const char* caps_json) {
  return catch_all_fatal("zav_zura_announce_capabilities", [&] {
    if (zura == nullptr || caps_json == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      auto text = c_text(caps_json);
      if (!text) return code(MeshCode::NotUtf8);
      auto set = capability_set_from_json(*text);
      if (!set) return code(MeshCode::Invalid);
      auto r = block_on_mesh(announce_task(b.node, std::move(*set)));
      return r ? *r : code(MeshCode::AnnounceFailed);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_find_best_node(ZavZura* zura, const char* requirement_json, uint64_t* out_node_id,
                                           int32_t* out_found) {
  return catch_all_fatal("zav_zura_find_best_node", [&] {
    if (zura == nullptr || requirement_json == nullptr || out_node_id == nullptr || out_found == nullptr)
      return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      auto text = c_text(requirement_json);
      if (!text) return code(MeshCode::NotUtf8);
      auto doc = json::decode<CapabilityRequirementJson>(*text);
      if (!doc) return code(MeshCode::Invalid);
      auto req = requirement_from(std::move(*doc));
      if (!req) return code(MeshCode::Invalid);
      write_found(b.node->find_best_node(*req), out_node_id, out_found);
      return code(MeshCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_find_best_node_scoped(ZavZura* zura, const char* requirement_json,
                                                  const char* scope_json, uint64_t* out_node_id,
                                                  int32_t* out_found) {
  return catch_all_fatal("zav_zura_find_best_node_scoped", [&] {
    if (zura == nullptr || requirement_json == nullptr || scope_json == nullptr || out_node_id == nullptr ||
        out_found == nullptr)
      return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      auto req_text = c_text(requirement_json);
      auto scope_text = c_text(scope_json);
      if (!req_text || !scope_text) return code(MeshCode::NotUtf8);
      auto req_doc = json::decode<CapabilityRequirementJson>(*req_text);
      if (!req_doc) return code(MeshCode::Invalid);
      auto scope_doc = json::decode<ScopeFilterJson>(*scope_text);
      if (!scope_doc) return code(MeshCode::Invalid);
      auto req = requirement_from(std::move(*req_doc));
      if (!req) return code(MeshCode::Invalid);
      auto scope = scope_from(std::move(*scope_doc));
      if (!scope) return code(MeshCode::BadScope);
      write_found(b.node->find_best_node_scoped(*req, *scope), out_node_id, out_found);
      return code(MeshCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_find_nodes(ZavZura* zura, const char* filter_json, char** out, size_t* out_len) {
  return catch_all_fatal("zav_zura_find_nodes", [&] {
    if (zura == nullptr || filter_json == nullptr || out == nullptr || out_len == nullptr)
      return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      auto text = c_text(filter_json);
      if (!text) return code(MeshCode::NotUtf8);
      auto filter = capability_filter_from_json(*text);
      if (!filter) return code(MeshCode::Invalid);
      return write_json_out(id_list_json(zura::find_nodes_matching(*b.node->folds->capability_fold, *filter)), out,
                            out_len);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_find_nodes_scoped(ZavZura* zura, const char* filter_json, const char* scope_json,
                                              char** out, size_t* out_len) {
  return catch_all_fatal("zav_zura_find_nodes_scoped", [&] {
    if (zura == nullptr || filter_json == nullptr || scope_json == nullptr || out == nullptr || out_len == nullptr)
      return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      auto filter_text = c_text(filter_json);
      auto scope_text = c_text(scope_json);
      if (!filter_text || !scope_text) return code(MeshCode::NotUtf8);
      // Both documents are read before either is converted, so a broken
      // filter reports -3 ahead of an unknown scope kind.
      auto filter_doc = json::parse(*filter_text);
      if (!filter_doc) return code(MeshCode::Invalid);
      auto scope_doc = json::decode<ScopeFilterJson>(*scope_text);
      if (!scope_doc) return code(MeshCode::Invalid);
      auto filter = capability_filter_from_json(*filter_text);
      if (!filter) return code(MeshCode::Invalid);
      auto scope = scope_from(std::move(*scope_doc));
      if (!scope) return code(MeshCode::BadScope);
      return write_json_out(id_list_json(b.node->find_nodes_by_filter_scoped(*filter, *scope)), out, out_len);
    });
  });
}

}  // extern "C"
