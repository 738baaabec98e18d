// Reading what a C caller passes in: NUL-terminated texts end at their
// first NUL; lengths are size_t but the cores take signed sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace zav::ffi {

[[nodiscard]] bool is_utf8(std::string_view s) noexcept;

// The text up to its NUL when it is UTF-8; empty for a null pointer or bad
// bytes (tell them apart with the pointer).
[[nodiscard]] inline std::optional<std::string_view> c_text(const char* s) noexcept {
  if (s == nullptr) return std::nullopt;
  std::string_view v(s, std::strlen(s));
  if (!is_utf8(v)) return std::nullopt;
  return v;
}

// A length the cores can hold as a signed size.
[[nodiscard]] constexpr bool fits_signed(size_t n) noexcept {
  return n <= static_cast<size_t>(std::numeric_limits<int64_t>::max());
}

}  // namespace zav::ffi
