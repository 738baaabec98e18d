// The typed section records a caller fills to describe a node; the section
// writers of CapabilitySet encode them as tags and CapabilityViews decodes
// them back. All numbers are unsigned; 0 or an empty text means "not stated"
// and writes no tag. Fractional quantities are carried as integers times ten.
//
// Value types; not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zura/capability/modality.h"

namespace zav::zura {

enum class GpuVendor : uint8_t { Unknown = 0, Nvidia = 1, Amd = 2, Intel = 3, Apple = 4, Qualcomm = 5 };

// Tag values; Unknown has none (its filter name is "unknown").
inline constexpr std::array<std::string_view, 6> kGpuVendorNames{"unknown", "nvidia", "amd",
                                                                 "intel", "apple", "qualcomm"};
[[nodiscard]] constexpr std::string_view gpu_vendor_name(GpuVendor v) {
  return kGpuVendorNames[static_cast<size_t>(v)];
}

struct GpuInfo {
  GpuVendor vendor = GpuVendor::Unknown;
  std::string model;
  uint32_t vram_gb = 0;
  uint16_t compute_units = 0;
  uint16_t tensor_cores = 0;
  uint32_t fp16_tflops_x10 = 0;
  friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

enum class AcceleratorKind : uint8_t { Other = 0, Tpu = 1, Npu = 2, Fpga = 3, Asic = 4, Dsp = 5 };

struct AcceleratorInfo {
  AcceleratorKind kind = AcceleratorKind::Other;
  std::string model;
  uint32_t memory_gb = 0;
  uint16_t tops_x10 = 0;
  friend bool operator==(const AcceleratorInfo&, const AcceleratorInfo&) = default;
};

struct HardwareCapabilities {
  uint16_t cpu_cores = 0;
  uint16_t cpu_threads = 0;
  uint32_t memory_gb = 0;
  std::optional<GpuInfo> gpu{};
  // Kept for the bindings; never encoded into tags.
  std::vector<GpuInfo> additional_gpus{};
  std::vector<AcceleratorInfo> accelerators{};
  uint64_t storage_gb = 0;
  uint32_t network_gbps = 0;

  HardwareCapabilities& add_accelerator(AcceleratorInfo a) {
    accelerators.push_back(std::move(a));
    return *this;
  }
  friend bool operator==(const HardwareCapabilities&, const HardwareCapabilities&) = default;
};

using NameVersion = std::pair<std::string, std::string>;

struct SoftwareCapabilities {
  std::string os;
  std::string os_version;
  // A name is written only when it is not empty and has no '.', ':' or '='.
  std::vector<NameVersion> runtimes;
  std::vector<NameVersion> frameworks;
  std::vector<NameVersion> drivers;
  std::optional<std::string> cuda_version;
  friend bool operator==(const SoftwareCapabilities&, const SoftwareCapabilities&) = default;
};

struct ResourceLimits {
  uint32_t max_concurrent_requests = 0;
  uint32_t max_tokens_per_request = 0;
  uint32_t rate_limit_rpm = 0;
  uint32_t max_batch_size = 0;
  uint32_t max_input_bytes = 0;
  uint32_t max_output_bytes = 0;
  friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

struct ModelCapability {
  std::string model_id;
  std::string family;
  uint32_t parameters_b_x10 = 0;
  uint32_t context_length = 0;
  std::optional<std::string> quantization;
  std::vector<Modality> modalities;
  uint32_t tokens_per_sec = 0;
  bool loaded = false;
  friend bool operator==(const ModelCapability&, const ModelCapability&) = default;
};

}  // namespace zav::zura
