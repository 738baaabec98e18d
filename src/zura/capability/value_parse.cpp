#include "zura/capability/value_parse.h"

#include <charconv>
#include <limits>

#include "base/decimal.h"
#include "base/text_utf8.h"

namespace zav::zura {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  if (!s.empty() && is_digit(s.front()) && is_digit(s.back())) return s;
  // Leading: decode forward.
  while (!s.empty()) {
    char32_t cp = 0;
    size_t n = base::utf8_decode(reinterpret_cast<const unsigned char*>(s.data()), s.size(), cp);
    if (n == 0 || !is_white_space(cp)) break;
    s.remove_prefix(n);
  }
  // Trailing: find the start of the last sequence.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
      --start;
    char32_t cp = 0;
    size_t n = base::utf8_decode(reinterpret_cast<const unsigned char*>(s.data() + start),
                                 s.size() - start, cp);
    if (n != s.size() - start || !is_white_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

std::optional<double> parse_capability_float(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (equals_ignore_case(s, "inf") || equals_ignore_case(s, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equals_ignore_case(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  size_t i = 0;
  size_t int_begin = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  size_t int_len = i - int_begin;
  size_t frac_begin = i, frac_len = 0;
  if (i < s.size() && s[i] == '.') {
    frac_begin = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    frac_len = i - frac_begin;
  }
  if (int_len + frac_len == 0) return std::nullopt;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    size_t exp_begin = i;
    while (i < s.size() && is_digit(s[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (i == exp_begin) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  // from_chars takes no '+', but handles '-' itself.
  std::string_view digits = text.substr(text.size() - s.size() - (negative ? 1 : 0));
  double v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v,
                           std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: decided by the power of ten of the first
    // significant digit.
    std::string_view all_int = s.substr(int_begin, int_len);
    std::string_view all_frac = s.substr(frac_begin, frac_len);
    int64_t order;
    size_t nz = all_int.find_first_not_of('0');
    if (nz != std::string_view::npos) {
      order = static_cast<int64_t>(int_len - nz) - 1 + exponent;
    } else {
      size_t fz = all_frac.find_first_not_of('0');
      if (fz == std::string_view::npos) return negative ? -0.0 : 0.0;
      order = -static_cast<int64_t>(fz) - 1 + exponent;
    }
    double big = std::numeric_limits<double>::infinity();
    v = order >= 0 ? big : 0.0;
    if (negative) v = -v;
  } else if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return v;
}

std::optional<SemverTriple> parse_semver(std::string_view text) {
  size_t cut = text.find_first_of("-+");
  std::string_view core = text.substr(0, cut);
  uint64_t parts[3] = {0, 0, 0};
  for (int n = 0;; ++n) {
    if (n == 3) return std::nullopt;  // a fourth part
    size_t dot = core.find('.');
    std::string_view piece = trim_white_space(core.substr(0, dot));
    auto v = base::parse_digits<uint64_t>(piece);
    if (!v) return std::nullopt;
    parts[n] = *v;
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  return SemverTriple{parts[0], parts[1], parts[2]};
}

}  // namespace zav::zura
