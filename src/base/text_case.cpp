#include "base/text_case.h"

#include <utf8proc.h>

#include <vector>

#include "base/text_utf8.h"

namespace zav::base {

namespace {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kDottedCapitalI = 0x0130;

bool is_cased(char32_t c) {
  const auto cp = static_cast<utf8proc_int32_t>(c);
  return utf8proc_islower(cp) || utf8proc_isupper(cp) || utf8proc_category(cp) == UTF8PROC_CATEGORY_LT;
}

bool is_case_ignorable(char32_t c) {
  switch (c) {
    case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x05F4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52:
    case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      break;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return false;
  }
}

// The scalar values of `text`, with the byte offset of each; invalid bytes
// are kept apart (cp = 0xFFFFFFFF) so that they are copied unchanged.
struct Scalar {
  char32_t cp;
  size_t at;
};
constexpr char32_t kInvalid = 0xFFFFFFFF;

std::vector<Scalar> scalars(std::string_view text) {
  std::vector<Scalar> out;
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    size_t len = utf8_decode(p + i, text.size() - i, c);
    if (len == 0) {
      out.push_back({kInvalid, i});
      ++i;
      continue;
    }
    out.push_back({c, i});
    i += len;
  }
  return out;
}

// A capital sigma lowers to the final form when a cased letter comes before
// it and none after it, case-ignorable characters skipped on both sides.
bool is_final_sigma(const std::vector<Scalar>& s, size_t i) {
  bool before = false;
  for (size_t j = i; j-- > 0;) {
    if (s[j].cp == kInvalid) break;
    if (is_case_ignorable(s[j].cp)) continue;
    before = is_cased(s[j].cp);
    break;
  }
  if (!before) return false;
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j].cp == kInvalid) return true;
    if (is_case_ignorable(s[j].cp)) continue;
    return !is_cased(s[j].cp);
  }
  return true;
}

}  // namespace

std::string to_lower_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool ascii = true;
  for (char b : text) {
    if (static_cast<unsigned char>(b) >= 0x80) {
      ascii = false;
      break;
    }
    out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 0x20) : b);
  }
  if (ascii) return out;
  out.clear();
  const auto s = scalars(text);
  for (size_t k = 0; k < s.size(); ++k) {
    const Scalar& c = s[k];
    if (c.cp == kInvalid) {
      out.push_back(text[c.at]);
    } else if (c.cp == kDottedCapitalI) {
      out.append("i\xCC\x87");
    } else if (c.cp == kCapitalSigma && is_final_sigma(s, k)) {
      append_utf8(out, kFinalSigma);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c.cp))));
    }
  }
  return out;
}

}  // namespace zav::base
