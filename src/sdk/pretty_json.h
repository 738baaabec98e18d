// Two-space pretty printing of compact JSON text: every member and element
// on its own line, one level deeper than its container, "key": value with
// one space after the colon, empty arrays and objects kept as [] and {}.
// No newline after the last closing bracket. The trust files and the
// pretty typed-RPC codec are written this way.
#pragma once

#include <string>
#include <string_view>

namespace zav::sdk {

// `compact` must be valid compact JSON (as base's writer produces).
[[nodiscard]] std::string pretty_json(std::string_view compact);

}  // namespace zav::sdk
