// The section writers of CapabilitySet and the tag codec they share.
#include <map>

#include "zura/capability/capability_set.h"
#include "zura/capability/capability_views.h"
#include "base/decimal.h"
#include "zura/capability/sections.h"
#include "zura/capability/tag_codec.h"

namespace zav::zura {

namespace tag_codec {

Tag axis_value(std::string key, std::string value) {
  return Tag::axis_value(TaxonomyAxis::Hardware, std::move(key), std::move(value));
}

Tag software_value(std::string key, std::string value) {
  return Tag::axis_value(TaxonomyAxis::Software, std::move(key), std::move(value));
}

Tag limits_value(std::string_view name, std::string value) {
  return axis_value("limits." + std::string(name), std::move(value));
}

std::vector<ModelCapability> models_from_tags(std::span<const Tag> tags) {
  struct ModelFields {
    std::optional<std::string> id, family, quantization;
    std::optional<uint32_t> parameters_b_x10, context_length, tokens_per_sec;
    std::vector<Modality> modalities;
    bool loaded = false;
  };
  std::map<uint32_t, ModelFields> by_index;
  for (const Tag& t : tags) {
    if (!t.is_axis() || t.axis() != TaxonomyAxis::Software) continue;
    std::string_view key = t.key();
    if (!key.starts_with("model.")) continue;
    key.remove_prefix(6);
    size_t dot = key.find('.');
    if (dot == std::string_view::npos) continue;
    auto index = base::parse_decimal<uint32_t>(key.substr(0, dot));
    if (!index) continue;
    std::string_view field = key.substr(dot + 1);
    std::string_view v = t.value();
    ModelFields& f = by_index[*index];
    if (field == "id") {
      f.id.emplace(v);
    } else if (field == "family") {
      f.family.emplace(v);
    } else if (field == "quantization") {
      f.quantization.emplace(v);
    } else if (field == "parameters_b_x10") {
      f.parameters_b_x10 = base::parse_decimal<uint32_t>(v);
    } else if (field == "context_length") {
      f.context_length = base::parse_decimal<uint32_t>(v);
    } else if (field == "tokens_per_sec") {
      f.tokens_per_sec = base::parse_decimal<uint32_t>(v);
    } else if (field == "modalities") {
      f.modalities = modalities_from_str(v);
    } else if (field == "loaded") {
      f.loaded = v == "true";
    }
  }
  std::vector<ModelCapability> out;
  out.reserve(by_index.size());
  for (auto& [index, f] : by_index) {
    ModelCapability m;
    m.model_id = std::move(f.id).value_or("");
    m.family = std::move(f.family).value_or("");
    m.quantization = std::move(f.quantization);
    m.parameters_b_x10 = f.parameters_b_x10.value_or(0);
    m.context_length = f.context_length.value_or(0);
    m.tokens_per_sec = f.tokens_per_sec.value_or(0);
    m.modalities = std::move(f.modalities);
    m.loaded = f.loaded;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tag_codec

namespace {

void insert_all(TagSet& tags, std::vector<Tag>& fresh) {
  for (Tag& t : fresh) tags.insert(std::move(t));
}

template <class N>
void put_number(std::vector<Tag>& out, std::string key, N n, TaxonomyAxis axis) {
  if (n != 0) out.push_back(Tag::axis_value(axis, std::move(key), std::to_string(n)));
}

bool usable_name(std::string_view name) {
  return !name.empty() && name.find_first_of(".:=") == std::string_view::npos;
}

void put_named(std::vector<Tag>& out, std::string_view prefix,
               const std::vector<NameVersion>& entries) {
  for (const auto& [name, version] : entries) {
    if (usable_name(name)) out.push_back(tag_codec::software_value(std::string(prefix) + name, version));
  }
}

void write_model(std::vector<Tag>& out, size_t i, const ModelCapability& m) {
  std::string p = "model." + std::to_string(i) + ".";
  constexpr auto S = TaxonomyAxis::Software;
  if (!m.model_id.empty()) out.push_back(tag_codec::software_value(p + "id", m.model_id));
  if (!m.family.empty()) out.push_back(tag_codec::software_value(p + "family", m.family));
  put_number(out, p + "parameters_b_x10", m.parameters_b_x10, S);
  put_number(out, p + "context_length", m.context_length, S);
  if (m.quantization) out.push_back(tag_codec::software_value(p + "quantization", *m.quantization));
  put_number(out, p + "tokens_per_sec", m.tokens_per_sec, S);
  if (!m.modalities.empty()) {
    std::string v;
    for (size_t k = 0; k < m.modalities.size(); ++k) {
      if (k) v += ',';
      v += modality_name(m.modalities[k]);
    }
    out.push_back(tag_codec::software_value(p + "modalities", std::move(v)));
  }
  if (m.loaded) out.push_back(tag_codec::software_value(p + "loaded", "true"));
}

}  // namespace

void CapabilitySet::set_hardware(HardwareCapabilities hw) {
  absl::erase_if(tags, [](const Tag& t) {
    return t.is_axis() && t.axis() == TaxonomyAxis::Hardware && !t.key().starts_with("limits.");
  });
  constexpr auto H = TaxonomyAxis::Hardware;
  std::vector<Tag> fresh;
  put_number(fresh, "cpu_cores", hw.cpu_cores, H);
  put_number(fresh, "cpu_threads", hw.cpu_threads, H);
  put_number(fresh, "memory_gb", hw.memory_gb, H);
  if (hw.gpu) {
    GpuInfo& g = *hw.gpu;
    fresh.push_back(Tag::axis(H, "gpu"));
    if (g.vendor != GpuVendor::Unknown)
      fresh.push_back(tag_codec::axis_value("gpu.vendor", std::string(gpu_vendor_name(g.vendor))));
    if (!g.model.empty()) fresh.push_back(tag_codec::axis_value("gpu.model", std::move(g.model)));
    put_number(fresh, "gpu.vram_gb", g.vram_gb, H);
    put_number(fresh, "gpu.compute_units", g.compute_units, H);
    put_number(fresh, "gpu.tensor_cores", g.tensor_cores, H);
    put_number(fresh, "gpu.fp16_tflops_x10", g.fp16_tflops_x10, H);
  }
  put_number(fresh, "storage_gb", hw.storage_gb, H);
  put_number(fresh, "network_gbps", hw.network_gbps, H);
  insert_all(tags, fresh);
}

void CapabilitySet::set_software(SoftwareCapabilities sw) {
  absl::erase_if(tags, [](const Tag& t) {
    return t.is_axis() && t.axis() == TaxonomyAxis::Software && !t.key().starts_with("model.") &&
           !t.key().starts_with("tool.");
  });
  std::vector<Tag> fresh;
  if (!sw.os.empty()) fresh.push_back(tag_codec::software_value("os", std::move(sw.os)));
  if (!sw.os_version.empty())
    fresh.push_back(tag_codec::software_value("os_version", std::move(sw.os_version)));
  put_named(fresh, "runtime.", sw.runtimes);
  put_named(fresh, "framework.", sw.frameworks);
  if (sw.cuda_version)
    fresh.push_back(tag_codec::software_value("cuda_version", std::move(*sw.cuda_version)));
  put_named(fresh, "driver.", sw.drivers);
  insert_all(tags, fresh);
}

void CapabilitySet::set_limits(ResourceLimits l) {
  absl::erase_if(tags, [](const Tag& t) {
    return t.is_axis() && t.axis() == TaxonomyAxis::Hardware && t.key().starts_with("limits.");
  });
  const std::pair<std::string_view, uint32_t> rows[] = {
      {"max_concurrent_requests", l.max_concurrent_requests},
      {"max_tokens_per_request", l.max_tokens_per_request},
      {"rate_limit_rpm", l.rate_limit_rpm},
      {"max_batch_size", l.max_batch_size},
      {"max_input_bytes", l.max_input_bytes},
      {"max_output_bytes", l.max_output_bytes},
  };
  std::vector<Tag> fresh;
  for (const auto& [name, v] : rows) {
    if (v != 0) fresh.push_back(tag_codec::limits_value(name, std::to_string(v)));
  }
  insert_all(tags, fresh);
}

CapabilitySet CapabilitySet::with_hardware(HardwareCapabilities hw) && {
  set_hardware(std::move(hw));
  return std::move(*this);
}

CapabilitySet CapabilitySet::with_software(SoftwareCapabilities sw) && {
  set_software(std::move(sw));
  return std::move(*this);
}

CapabilitySet CapabilitySet::with_limits(ResourceLimits l) && {
  set_limits(l);
  return std::move(*this);
}

CapabilitySet CapabilitySet::add_model(ModelCapability model) && {
  std::vector<ModelCapability> all;
  {
    CapabilityViews views(*this);
    all = views.models();
  }
  all.push_back(std::move(model));
  absl::erase_if(tags, [](const Tag& t) {
    return t.is_axis() && t.axis() == TaxonomyAxis::Software && t.key().starts_with("model.");
  });
  std::vector<Tag> fresh;
  for (size_t i = 0; i < all.size(); ++i) write_model(fresh, i, all[i]);
  insert_all(tags, fresh);
  return std::move(*this);
}

}  // namespace zav::zura
