// Reading the names hosts give for vendors and modalities: ASCII letters
// are folded to lower case first, nothing is trimmed. Shared by the Python
// binding and the C interface so both accept the same spellings.
#pragma once

#include <optional>
#include <string_view>

#include "zura/capability/modality.h"
#include "zura/capability/sections.h"

namespace zav::zura {

// Unknown for any name outside the vendor list, the empty one included.
[[nodiscard]] GpuVendor parse_gpu_vendor(std::string_view name);
// Also "tool-use" and "tooluse" for ToolUse; empty for any other name.
[[nodiscard]] std::optional<Modality> parse_modality(std::string_view name);

}  // namespace zav::zura
