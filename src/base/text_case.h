// Full Unicode lower-casing: the simple mappings plus the unconditional
// special casings (U+0130 becomes "i" and U+0307) and the final-sigma rule
// (a capital sigma at the end of a word becomes U+03C2).
#pragma once

#include <string>
#include <string_view>

namespace zav::base {

// Bytes that are not valid UTF-8 are copied as they are.
[[nodiscard]] std::string to_lower_full(std::string_view text);

}  // namespace zav::base
