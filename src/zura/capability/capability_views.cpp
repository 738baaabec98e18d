#include "zura/capability/capability_views.h"

#include <algorithm>

#include "base/decimal.h"
#include "zura/capability/tag_codec.h"

namespace zav::zura {
namespace {

std::optional<GpuVendor> vendor_from_text(std::string_view v) {
  for (size_t i = 1; i < kGpuVendorNames.size(); ++i) {
    if (kGpuVendorNames[i] == v) return static_cast<GpuVendor>(i);
  }
  return std::nullopt;
}

HardwareCapabilities decode_hardware(const std::vector<Tag>& sorted) {
  HardwareCapabilities hw;
  for (const Tag& t : sorted) {
    if (!t.is_axis() || t.axis() != TaxonomyAxis::Hardware) continue;
    std::string_view key = t.key();
    std::string_view v = t.value();
    if (key == "cpu_cores") {
      hw.cpu_cores = base::parse_decimal<uint16_t>(v).value_or(0);
    } else if (key == "cpu_threads") {
      hw.cpu_threads = base::parse_decimal<uint16_t>(v).value_or(0);
    } else if (key == "memory_gb") {
      hw.memory_gb = base::parse_decimal<uint32_t>(v).value_or(0);
    } else if (key == "storage_gb") {
      hw.storage_gb = base::parse_decimal<uint64_t>(v).value_or(0);
    } else if (key == "network_gbps") {
      hw.network_gbps = base::parse_decimal<uint32_t>(v).value_or(0);
    } else if (key == "gpu") {
      if (!hw.gpu) hw.gpu.emplace();
    } else if (key.starts_with("gpu.")) {
      // Any gpu.* key implies a GPU, even one no field reads.
      GpuInfo& gpu = hw.gpu ? *hw.gpu : hw.gpu.emplace();
      if (key == "gpu.model") {
        gpu.model = v;
      } else if (key == "gpu.vendor") {
        gpu.vendor = t.has_value() ? vendor_from_text(v).value_or(GpuVendor::Unknown)
                                   : GpuVendor::Unknown;
      } else if (key == "gpu.vram_gb") {
        gpu.vram_gb = base::parse_decimal<uint32_t>(v).value_or(0);
      } else if (key == "gpu.compute_units") {
        gpu.compute_units = base::parse_decimal<uint16_t>(v).value_or(0);
      } else if (key == "gpu.tensor_cores") {
        gpu.tensor_cores = base::parse_decimal<uint16_t>(v).value_or(0);
      } else if (key == "gpu.fp16_tflops_x10") {
        gpu.fp16_tflops_x10 = base::parse_decimal<uint32_t>(v).value_or(0);
      }
    }
  }
  return hw;
}

}  // namespace

const std::vector<Tag>& CapabilityViews::sorted_tags() {
  if (!sorted_) {
    auto& v = sorted_.emplace(set_->tags.begin(), set_->tags.end());
    // No two tags of a set are equal, so the order is total.
    std::sort(v.begin(), v.end());
  }
  return *sorted_;
}

const HardwareCapabilities& CapabilityViews::hardware() {
  if (!hardware_) hardware_.emplace(decode_hardware(sorted_tags()));
  return *hardware_;
}

const std::vector<ModelCapability>& CapabilityViews::models() {
  if (!models_) models_.emplace(tag_codec::models_from_tags(sorted_tags()));
  return *models_;
}

const std::vector<ToolCapability>& CapabilityViews::tools() {
  if (!tools_) {
    auto& tools = tools_.emplace(tools_from_tags(sorted_tags()));
    for (ToolCapability& tool : tools) {
      if (auto it = set_->metadata.find(tool_input_schema_key(tool.tool_id));
          it != set_->metadata.end())
        tool.input_schema = it->second;
      if (auto it = set_->metadata.find(tool_output_schema_key(tool.tool_id));
          it != set_->metadata.end())
        tool.output_schema = it->second;
    }
  }
  return *tools_;
}

}  // namespace zav::zura
