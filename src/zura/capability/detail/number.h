// The decimal rule shared by every lenient number field of the capability
// vocabulary: at most one leading '+', then one or more ASCII digits and
// nothing else, not above the field's maximum.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace zav::zura::detail {

[[nodiscard]] constexpr std::optional<uint64_t> parse_decimal(std::string_view text,
                                                              uint64_t max) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

template <class T>
[[nodiscard]] constexpr std::optional<T> parse_decimal_as(std::string_view text) noexcept {
  auto v = parse_decimal(text, std::numeric_limits<T>::max());
  if (!v) return std::nullopt;
  return static_cast<T>(*v);
}

// As parse_decimal_as, with 0 for anything the rule refuses.
template <class T>
[[nodiscard]] constexpr T decimal_or_zero(std::string_view text) noexcept {
  return parse_decimal_as<T>(text).value_or(T{0});
}

}  // namespace zav::zura::detail
