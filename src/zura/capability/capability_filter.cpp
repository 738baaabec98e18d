// Built with -ffp-contract=off: the score is defined as a sequence of f32
// operations, and a fused multiply-add would round differently.
#include "zura/capability/capability_filter.h"

#include <algorithm>

#include "zura/capability/capability_views.h"
#include "base/decimal.h"

namespace zav::zura {
namespace {

// The value of some hardware tag with a value and exactly this key, 0 when
// there is none or it does not read as a u32.
uint32_t hardware_number(const CapabilitySet& set, std::string_view key) {
  for (const Tag& t : set.tags) {
    if (t.has_value() && t.axis() == TaxonomyAxis::Hardware && t.key() == key)
      return base::parse_decimal<uint32_t>(t.value()).value_or(0);
  }
  return 0;
}

bool has_semantic(const CapabilitySet& set, const Tag& want) {
  if (set.tags.contains(want)) return true;
  if (!want.has_value()) return false;
  TagSeparator other =
      want.separator() == TagSeparator::Equals ? TagSeparator::Colon : TagSeparator::Equals;
  return set.tags.contains(Tag::axis_value(want.axis(), want.key(), want.value(), other));
}

uint32_t total_vram(CapabilityViews& views) {
  const HardwareCapabilities& hw = views.hardware();
  uint32_t total = hw.gpu ? hw.gpu->vram_gb : 0;
  for (const GpuInfo& g : hw.additional_gpus) total += g.vram_gb;
  return total;
}

}  // namespace

bool CapabilityFilter::matches(const CapabilitySet& set) const {
  for (const std::string& text : require_tags) {
    auto tag = Tag::parse(text);
    if (!tag || !has_semantic(set, *tag)) return false;
  }
  for (const std::string& id : require_models) {
    if (!set.has_indexed_software_value("model.", "id", id)) return false;
  }
  for (const std::string& id : require_tools) {
    if (!set.has_indexed_software_value("tool.", "tool_id", id)) return false;
  }
  if (min_memory_gb && hardware_number(set, "memory_gb") < *min_memory_gb) return false;
  if (require_gpu && !set.tags.contains(Tag::axis(TaxonomyAxis::Hardware, "gpu"))) return false;
  if (gpu_vendor &&
      !set.tags.contains(Tag::axis_value(TaxonomyAxis::Hardware, "gpu.vendor",
                                         std::string(gpu_vendor_name(*gpu_vendor)))))
    return false;
  std::optional<CapabilityViews> views;
  if (min_vram_gb && hardware_number(set, "gpu.vram_gb") < *min_vram_gb) {
    views.emplace(set);
    if (total_vram(*views) < *min_vram_gb) return false;
  }
  if (min_context_length || !require_modalities.empty()) {
    if (!views) views.emplace(set);
    const auto& models = views->models();
    if (min_context_length &&
        std::none_of(models.begin(), models.end(), [&](const ModelCapability& m) {
          return m.context_length >= *min_context_length;
        }))
      return false;
    for (Modality want : require_modalities) {
      bool offered = std::any_of(models.begin(), models.end(), [&](const ModelCapability& m) {
        return std::find(m.modalities.begin(), m.modalities.end(), want) != m.modalities.end();
      });
      if (!offered) return false;
    }
  }
  return true;
}

CapabilityFilter CapabilityFilter::require_modality(Modality m) && {
  require_modalities.push_back(m);
  return std::move(*this);
}

float CapabilityRequirement::score(const CapabilitySet& set) const {
  if (!filter.matches(set)) return 0.0f;
  CapabilityViews views(set);
  float s = 1.0f;
  if (prefer_more_memory > 0.0f) {
    float memory = static_cast<float>(views.hardware().memory_gb);
    s = prefer_more_memory * std::min(memory * 0.00390625f, 1.0f) + 1.0f;
  }
  if (prefer_more_vram > 0.0f) {
    float vram = static_cast<float>(total_vram(views));
    s += prefer_more_vram * std::min(vram / 80.0f, 1.0f);
  }
  if (prefer_faster_inference > 0.0f && !views.models().empty()) {
    uint32_t t = 0;
    const auto& models = views.models();
    for (const ModelCapability& m : models) t = std::max(t, m.tokens_per_sec);
    s += prefer_faster_inference * std::min(static_cast<float>(t) / 1000.0f, 1.0f);
  }
  if (prefer_loaded_models > 0.0f && !views.models().empty()) {
    const auto& models = views.models();
    size_t loaded = static_cast<size_t>(
        std::count_if(models.begin(), models.end(), [](const ModelCapability& m) { return m.loaded; }));
    s += prefer_loaded_models * (static_cast<float>(loaded) / static_cast<float>(models.size()));
  }
  return s;
}

}  // namespace zav::zura
