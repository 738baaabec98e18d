// The bus configuration text of zav_init, read leniently: keys are looked
// up by name, unknown keys are ignored, and most values of the wrong JSON
// type are ignored too (the rules the C host relies on are in zav.h).
#pragma once

#include <optional>
#include <string_view>

#include "bus/backends/adapter_factory.h"

namespace zav::ffi {

// Empty when a rule is broken. `text` empty or not an object gives the
// defaults; the builder's own validation is applied.
[[nodiscard]] std::optional<bus::BusConfig> read_bus_config(std::string_view text);

}  // namespace zav::ffi
