#include "base/compact.h"

namespace zav::base {

std::string_view CompactError::text() const noexcept {
  switch (kind) {
    case CompactErrorKind::UnexpectedEnd:
      return "Hit the end of buffer, expected more data";
    case CompactErrorKind::BadVarint:
      return "Found a varint that didn't terminate. Is the usize too big for this platform?";
    case CompactErrorKind::BadBool:
      return "Found a bool that wasn't 0 or 1";
    case CompactErrorKind::BadOption:
      return "Found an Option discriminant that wasn't 0 or 1";
    case CompactErrorKind::InvalidUtf8:
      return "Tried to parse invalid utf-8";
    case CompactErrorKind::InvalidValue:
      return "Found an unknown enum variant or an invalid value";
    case CompactErrorKind::TrailingBytes:
      return "Found trailing bytes after the value";
  }
  return "Found an unknown enum variant or an invalid value";
}

namespace compact::detail {

// Well-formed UTF-8 as Unicode defines it: shortest forms only, no surrogate
// code points, nothing above U+10FFFF.
bool valid_utf8(const uint8_t* p, size_t n) noexcept {
  size_t i = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace compact::detail
}  // namespace zav::base
