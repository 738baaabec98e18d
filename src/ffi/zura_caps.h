// The capability-set document a C host announces, and the requirement and
// scope documents of the capability queries. Internal to src/ffi.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "zura/capability/capability_filter.h"
#include "zura/capability/capability_set.h"
#include "zura/capability/scope.h"

namespace zav::ffi {

// Either failure (the text does not read, or a model names an unknown
// modality) leaves nothing behind; the caller reports both alike.
[[nodiscard]] std::optional<zura::CapabilitySet> capability_set_from_json(std::string_view text);

}  // namespace zav::ffi
