// Base64 in two forms: the standard alphabet with "=" padding, and the
// URL-safe alphabet without padding. Both decoders accept only the canonical
// text their encoder writes: no white space, exact padding (none at all in the
// URL-safe form), and zero bits in the unused low end of the last symbol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zav::base {

enum class Base64ErrorKind : uint8_t {
  InvalidSymbol,      // "Invalid symbol 33, offset 2."
  InvalidLength,      // "Invalid input length: 5"
  InvalidLastSymbol,  // "Invalid last symbol 66, offset 1, decoded bits 0b000001."
  InvalidPadding,     // "Invalid padding"
};
using Base64Error = KindError<Base64ErrorKind>;

namespace base64 {

[[nodiscard]] std::string encode(std::span<const uint8_t> bytes);
[[nodiscard]] std::string encode(std::string_view bytes);
[[nodiscard]] std::string encode_url(std::span<const uint8_t> bytes);

// Checks, in this order, reporting the first fault: every character is in the
// alphabet, or is "=" with only "=" after it (offsets count bytes from 0); the
// length without padding is decodable (not 1 more than a multiple of 4); the
// padding is exactly what the encoder writes; the last symbol carries no
// stray bits.
[[nodiscard]] Result<std::vector<uint8_t>, Base64Error> decode(std::string_view text);
[[nodiscard]] Result<std::vector<uint8_t>, Base64Error> decode_url(std::string_view text);

}  // namespace base64
}  // namespace zav::base
