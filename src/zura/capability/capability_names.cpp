#include "zura/capability/capability_names.h"

#include <string>

namespace zav::zura {
namespace {

std::string fold_ascii_name(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

GpuVendor parse_gpu_vendor(std::string_view name) {
  std::string folded = fold_ascii_name(name);
  for (size_t i = 1; i < kGpuVendorNames.size(); ++i)
    if (kGpuVendorNames[i] == folded) return static_cast<GpuVendor>(i);
  return GpuVendor::Unknown;
}

std::optional<Modality> parse_modality(std::string_view name) {
  std::string folded = fold_ascii_name(name);
  if (folded == "tool-use" || folded == "tooluse") return Modality::ToolUse;
  for (size_t i = 0; i < kModalityNames.size(); ++i)
    if (kModalityNames[i] == folded) return static_cast<Modality>(i);
  return std::nullopt;
}

}  // namespace zav::zura
