#include "base/base64.h"

#include <array>

#include <fmt/format.h>

namespace zav::base::base64 {
namespace {

constexpr uint8_t kInvalid = 0xFF;

struct Alphabet {
  const char* symbols;
  bool padded;
  std::array<uint8_t, 256> values;
};

constexpr Alphabet make_alphabet(const char* symbols, bool padded) {
  Alphabet a{symbols, padded, {}};
  for (auto& v : a.values) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) a.values[static_cast<unsigned char>(symbols[i])] = i;
  return a;
}

constexpr Alphabet kStandard =
    make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
constexpr Alphabet kUrl =
    make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);

std::string encode_with(const Alphabet& a, std::span<const uint8_t> in) {
  size_t full = in.size() / 3, tail = in.size() % 3;
  size_t len = full * 4 + (tail == 0 ? 0 : a.padded ? 4 : tail + 1);
  std::string out(len, '=');
  const char* sym = a.symbols;
  size_t o = 0;
  const uint8_t* p = in.data();
  for (size_t i = 0; i < full; ++i, p += 3) {
    uint32_t w = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    out[o++] = sym[w >> 18];
    out[o++] = sym[(w >> 12) & 63];
    out[o++] = sym[(w >> 6) & 63];
    out[o++] = sym[w & 63];
  }
  if (tail == 1) {
    out[o++] = sym[p[0] >> 2];
    out[o++] = sym[(p[0] & 3) << 4];
  } else if (tail == 2) {
    out[o++] = sym[p[0] >> 2];
    out[o++] = sym[(p[0] & 3) << 4 | p[1] >> 4];
    out[o++] = sym[(p[1] & 15) << 2];
  }
  return out;
}

Base64Error error(Base64ErrorKind kind, std::string message) {
  return Base64Error{kind, std::move(message)};
}

Result<std::vector<uint8_t>, Base64Error> decode_with(const Alphabet& a, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();

  // Symbols, and where the trailing run of "=" starts.
  size_t data_len = n;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '=') {
      if (data_len == n) data_len = i;
    } else if (data_len != n) {
      // A "=" with anything after it is a stray symbol, not padding.
      return fail(error(Base64ErrorKind::InvalidSymbol,
                        fmt::format("Invalid symbol {}, offset {}.", s[data_len], data_len)));
    } else if (a.values[s[i]] == kInvalid) {
      return fail(error(Base64ErrorKind::InvalidSymbol,
                        fmt::format("Invalid symbol {}, offset {}.", s[i], i)));
    }
  }

  size_t rem = data_len % 4;
  if (rem == 1)
    return fail(error(Base64ErrorKind::InvalidLength, fmt::format("Invalid input length: {}", n)));
  size_t pad = n - data_len;
  size_t want_pad = a.padded && rem != 0 ? 4 - rem : 0;
  if (pad != want_pad) return fail(error(Base64ErrorKind::InvalidPadding, "Invalid padding"));

  if (rem != 0) {
    uint8_t last = a.values[s[data_len - 1]];
    uint8_t stray = rem == 2 ? (last & 0x0F) : (last & 0x03);
    if (stray != 0)
      return fail(error(Base64ErrorKind::InvalidLastSymbol,
                        fmt::format("Invalid last symbol {}, offset {}, decoded bits 0b{:06b}.",
                                    s[data_len - 1], data_len - 1, last)));
  }

  std::vector<uint8_t> out(data_len / 4 * 3 + (rem == 0 ? 0 : rem - 1));
  const auto& v = a.values;
  size_t o = 0, i = 0;
  for (; i + 4 <= data_len; i += 4) {
    uint32_t w = uint32_t{v[s[i]]} << 18 | uint32_t{v[s[i + 1]]} << 12 |
                 uint32_t{v[s[i + 2]]} << 6 | v[s[i + 3]];
    out[o++] = static_cast<uint8_t>(w >> 16);
    out[o++] = static_cast<uint8_t>(w >> 8);
    out[o++] = static_cast<uint8_t>(w);
  }
  if (rem >= 2) {
    uint32_t w = uint32_t{v[s[i]]} << 18 | uint32_t{v[s[i + 1]]} << 12;
    if (rem == 3) w |= uint32_t{v[s[i + 2]]} << 6;
    out[o++] = static_cast<uint8_t>(w >> 16);
    if (rem == 3) out[o++] = static_cast<uint8_t>(w >> 8);
  }
  return out;
}

}  // namespace

std::string encode(std::span<const uint8_t> bytes) { return encode_with(kStandard, bytes); }

std::string encode(std::string_view bytes) {
  return encode_with(kStandard,
                     std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string encode_url(std::span<const uint8_t> bytes) { return encode_with(kUrl, bytes); }

Result<std::vector<uint8_t>, Base64Error> decode(std::string_view text) {
  return decode_with(kStandard, text);
}

Result<std::vector<uint8_t>, Base64Error> decode_url(std::string_view text) {
  return decode_with(kUrl, text);
}

}  // namespace zav::base::base64
