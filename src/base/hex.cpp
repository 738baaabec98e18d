#include "base/hex.h"

#include <fmt/format.h>

namespace zav::base::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

constexpr int8_t nibble(unsigned char c) {
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int8_t>(c - 'A' + 10);
  return -1;
}

// The character that starts at byte `i`: the whole UTF-8 sequence when one is
// there, so the message shows what the caller typed; a stray byte shows as
// U+FFFD.
std::string_view char_at(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return "\xEF\xBF\xBD";
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return "\xEF\xBF\xBD";
  return s.substr(i, n);
}

Result<void, HexError> check(std::string_view text) {
  if (text.size() % 2 != 0) return fail(HexError{HexErrorKind::OddLength, "Odd number of digits"});
  for (size_t i = 0; i < text.size(); ++i) {
    if (nibble(static_cast<unsigned char>(text[i])) < 0)
      return fail(HexError{HexErrorKind::InvalidCharacter,
                           fmt::format("Invalid character '{}' at position {}", char_at(text, i), i)});
  }
  return {};
}

void decode_unchecked(std::string_view text, uint8_t* out) {
  for (size_t i = 0; i < text.size(); i += 2) {
    *out++ = static_cast<uint8_t>(nibble(static_cast<unsigned char>(text[i])) << 4 |
                                  nibble(static_cast<unsigned char>(text[i + 1])));
  }
}

}  // namespace

void encode_to(std::span<const uint8_t> bytes, std::string& out) {
  size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  for (uint8_t b : bytes) {
    out[at++] = kDigits[b >> 4];
    out[at++] = kDigits[b & 0xF];
  }
}

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  encode_to(bytes, out);
  return out;
}

Result<std::vector<uint8_t>, HexError> decode(std::string_view text) {
  if (auto r = check(text); !r) return fail(std::move(r.error()));
  std::vector<uint8_t> out(text.size() / 2);
  decode_unchecked(text, out.data());
  return out;
}

Result<void, HexError> decode_into(std::string_view text, std::span<uint8_t> out) {
  if (auto r = check(text); !r) return r;
  if (text.size() / 2 != out.size())
    return fail(HexError{HexErrorKind::InvalidLength,
                         fmt::format("Invalid string length: {} bytes, expected {}",
                                     text.size() / 2, out.size())});
  decode_unchecked(text, out.data());
  return {};
}

}  // namespace zav::base::hex
