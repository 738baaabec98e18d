// CapabilityViews: the typed facts of one capability set, decoded from its
// tags at most once per view, on first use. Decoding never fails: a missing
// or malformed value reads as zero, empty or unknown.
//
// Borrows the set, which must outlive the views object and stay unchanged;
// results are references into the object, valid as long as it lives. Make a
// fresh object whenever reading starts (one per filter test, score or
// projection). Confined to one task or strand.
#pragma once

#include <optional>
#include <vector>

#include "zura/capability/capability_set.h"
#include "zura/capability/sections.h"
#include "zura/capability/tool_capability.h"

namespace zav::zura {

class CapabilityViews {
 public:
  explicit CapabilityViews(const CapabilitySet& set) : set_(&set) {}
  CapabilityViews(const CapabilitySet&&) = delete;
  CapabilityViews(const CapabilityViews&) = delete;
  CapabilityViews& operator=(const CapabilityViews&) = delete;

  // Every tag, ascending in tag order; the three decoders walk this list.
  [[nodiscard]] const std::vector<Tag>& sorted_tags();
  // Hardware tags only (limits are not decoded); additional GPUs and
  // accelerators are always empty.
  [[nodiscard]] const HardwareCapabilities& hardware();
  [[nodiscard]] const std::vector<ModelCapability>& models();
  // With schemas from the metadata entries of each tool id.
  [[nodiscard]] const std::vector<ToolCapability>& tools();

 private:
  const CapabilitySet* set_;
  std::optional<std::vector<Tag>> sorted_;
  std::optional<HardwareCapabilities> hardware_;
  std::optional<std::vector<ModelCapability>> models_;
  std::optional<std::vector<ToolCapability>> tools_;
};

}  // namespace zav::zura
