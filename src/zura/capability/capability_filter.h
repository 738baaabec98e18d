// CapabilityFilter: what a node must offer; `matches` tests one capability
// set against it. CapabilityRequirement adds four preference weights and
// scores a matching set, to pick the best of several candidates.
//
// `matches` runs its tests cheapest first and stops at the first failure:
// tag scans and lookups before any view is decoded, the hardware view only
// when the plain VRAM tag falls short, the models view only for context
// length and modalities. Unset conditions pass; an empty filter matches
// every set. Neither operation fails.
//
// Value types; not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zura/capability/capability_set.h"
#include "zura/capability/modality.h"
#include "zura/capability/sections.h"

namespace zav::zura {

struct CapabilityFilter {
  // Each parsed with Tag::parse and present up to the separator.
  std::vector<std::string> require_tags;
  std::vector<std::string> require_models;
  std::vector<std::string> require_tools;
  std::optional<uint32_t> min_memory_gb;
  // The valueless tag hardware.gpu.
  bool require_gpu = false;
  // The tag hardware.gpu.vendor=<name>, '=' exactly.
  std::optional<GpuVendor> gpu_vendor;
  std::optional<uint32_t> min_vram_gb;
  std::optional<uint32_t> min_context_length;
  // Each offered by some model.
  std::vector<Modality> require_modalities;

  [[nodiscard]] bool matches(const CapabilitySet& set) const;
  // Appends one modality (no de-duplication).
  [[nodiscard]] CapabilityFilter require_modality(Modality m) &&;

  friend bool operator==(const CapabilityFilter&, const CapabilityFilter&) = default;
};

struct CapabilityRequirement {
  CapabilityFilter filter;
  // A weight counts only when above zero (so not when NaN); not clamped here.
  float prefer_more_memory = 0;
  float prefer_more_vram = 0;
  float prefer_faster_inference = 0;
  float prefer_loaded_models = 0;

  // 0 when the filter does not match; otherwise 1 plus the weighted terms,
  // in f32 arithmetic in a fixed order.
  [[nodiscard]] float score(const CapabilitySet& set) const;
};

}  // namespace zav::zura
