// Unsigned decimal text: ASCII digits and nothing else, not above a
// maximum. The lenient form also takes one leading '+'. No sign, space,
// base prefix or locale is accepted; leading zeros are.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

namespace zav::base {

// Works for every unsigned integer type, unsigned __int128 included.
template <class U>
[[nodiscard]] constexpr std::optional<U> parse_digits(std::string_view text, U max = static_cast<U>(~U{0})) noexcept {
  static_assert(static_cast<U>(~U{0}) > U{0}, "unsigned types only");
  if (text.empty()) return std::nullopt;
  U v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    U d = static_cast<U>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = static_cast<U>(v * 10 + d);
  }
  return v;
}

// As parse_digits, after at most one leading '+'.
template <class U>
[[nodiscard]] constexpr std::optional<U> parse_decimal(std::string_view text, U max = static_cast<U>(~U{0})) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits<U>(text, max);
}

}  // namespace zav::base
