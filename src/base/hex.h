// Hexadecimal text: lower case when written, either case when read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zav::base {

enum class HexErrorKind : uint8_t {
  OddLength,         // "Odd number of digits"
  InvalidCharacter,  // "Invalid character 'g' at position 2"
  InvalidLength,     // decoded size differs from the array's; callers word their own
};
using HexError = KindError<HexErrorKind>;

namespace hex {

[[nodiscard]] std::string encode(std::span<const uint8_t> bytes);
// Appends the digits of `bytes` to `out`.
void encode_to(std::span<const uint8_t> bytes, std::string& out);

// Checks, in this order: an odd number of digits; the first character that is
// not a digit (by its byte position, zero-based).
[[nodiscard]] Result<std::vector<uint8_t>, HexError> decode(std::string_view text);

// Decodes into exactly `out.size()` bytes. The text is checked as by `decode`
// first, so a bad digit is reported before a wrong length.
[[nodiscard]] Result<void, HexError> decode_into(std::string_view text, std::span<uint8_t> out);

template <size_t N>
[[nodiscard]] Result<std::array<uint8_t, N>, HexError> decode_array(std::string_view text) {
  std::array<uint8_t, N> a;
  if (auto r = decode_into(text, a); !r) return fail(std::move(r.error()));
  return a;
}

}  // namespace hex
}  // namespace zav::base
