// Text from bytes that should be UTF-8: every invalid or truncated sequence
// becomes U+FFFD. Pure.
#pragma once

#include <string>
#include <string_view>

namespace zav::payments {

[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace zav::payments
