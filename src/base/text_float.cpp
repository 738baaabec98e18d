#include "base/text_float.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zav::base {
namespace {

// The shortest round-trip digits of a finite value: d[0].d[1..len) x 10^exp10.
struct Digits {
  char d[32];
  int len = 0;
  int exp10 = 0;
  bool neg = false;
};

template <class F>
Digits shortest(F v) {
  Digits s;
  char buf[64];
  // Scientific form gives the shortest digits with an explicit exponent:
  // "-1.2345e+06", "5e-324".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    s.neg = true;
    ++p;
  }
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') s.d[s.len++] = *p;
    ++p;
  }
  ++p;  // 'e'
  bool eneg = *p == '-';
  ++p;
  int e = 0;
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  s.exp10 = eneg ? -e : e;
  return s;
}

// Helpers write into a buffer large enough for any finite value's plain form
// (the smallest subnormal has 323 zeros after the point).
constexpr size_t kMaxText = 400;

char* zeros(char* p, int n) {
  for (; n > 0; --n) *p++ = '0';
  return p;
}

char* copy(char* p, const char* s, int n) {
  for (int i = 0; i < n; ++i) *p++ = s[i];
  return p;
}

// Plain decimal notation; `point_zero` adds ".0" to whole values.
char* plain(char* p, const Digits& s, bool point_zero) {
  if (s.neg) *p++ = '-';
  int k = s.exp10;
  if (k >= s.len - 1) {
    p = copy(p, s.d, s.len);
    p = zeros(p, k - (s.len - 1));
    if (point_zero) {
      *p++ = '.';
      *p++ = '0';
    }
  } else if (k >= 0) {
    p = copy(p, s.d, k + 1);
    *p++ = '.';
    p = copy(p, s.d + k + 1, s.len - k - 1);
  } else {
    *p++ = '0';
    *p++ = '.';
    p = zeros(p, -k - 1);
    p = copy(p, s.d, s.len);
  }
  return p;
}

char* exponent(char* p, const Digits& s, bool plus_sign) {
  if (s.neg) *p++ = '-';
  *p++ = s.d[0];
  if (s.len > 1) {
    *p++ = '.';
    p = copy(p, s.d + 1, s.len - 1);
  }
  *p++ = 'e';
  if (s.exp10 < 0) {
    *p++ = '-';
  } else if (plus_sign) {
    *p++ = '+';
  }
  return std::to_chars(p, p + 8, std::abs(s.exp10)).ptr;
}

char* text(char* p, std::string_view t) { return copy(p, t.data(), static_cast<int>(t.size())); }

// NaN, inf and -inf; null when `p` was not written.
template <class F>
char* special(char* p, F v) {
  if (std::isnan(v)) return text(p, "NaN");
  if (std::isinf(v)) return text(p, v < 0 ? "-inf" : "inf");
  return nullptr;
}

template <class F>
char* display(char* p, F v) {
  if (char* e = special(p, v)) return e;
  return plain(p, shortest(v), false);
}

template <class F>
char* debug(char* p, F v) {
  if (char* e = special(p, v)) return e;
  F a = std::fabs(v);
  Digits s = shortest(v);
  if (a != 0 && (a >= F(1e16) || a < F(1e-4))) return exponent(p, s, false);
  return plain(p, s, true);
}

// Plain notation while the leading digit's exponent lies in [lo, hi]; at most
// 32 bytes.
template <class F>
char* json_like(char* p, F v, int lo, int hi, bool plus_sign) {
  if (!std::isfinite(v)) return text(p, "null");
  Digits s = shortest(v);
  if (v == 0 || (s.exp10 >= lo && s.exp10 <= hi)) return plain(p, s, true);
  return exponent(p, s, plus_sign);
}

template <class Fn>
void append_with(std::string& out, Fn fn) {
  char buf[kMaxText];
  out.append(buf, fn(buf));
}

template <class Fn>
std::string string_with(Fn fn) {
  char buf[kMaxText];
  return std::string(buf, fn(buf));
}

}  // namespace

char* format_float_json(char* buf, double v) { return json_like(buf, v, -5, 15, false); }
char* format_float_json(char* buf, float v) { return json_like(buf, v, -6, 12, false); }
char* format_float_schema(char* buf, double v) { return json_like(buf, v, -5, 15, true); }
char* format_float_schema(char* buf, float v) { return json_like(buf, v, -5, 15, true); }

void append_float_display(std::string& out, double v) {
  append_with(out, [v](char* p) { return display(p, v); });
}
void append_float_display(std::string& out, float v) {
  append_with(out, [v](char* p) { return display(p, v); });
}
std::string float_display(double v) {
  return string_with([v](char* p) { return display(p, v); });
}
std::string float_display(float v) {
  return string_with([v](char* p) { return display(p, v); });
}
void append_float_debug(std::string& out, double v) {
  append_with(out, [v](char* p) { return debug(p, v); });
}
void append_float_debug(std::string& out, float v) {
  append_with(out, [v](char* p) { return debug(p, v); });
}
std::string float_debug(double v) {
  return string_with([v](char* p) { return debug(p, v); });
}
std::string float_debug(float v) {
  return string_with([v](char* p) { return debug(p, v); });
}
void append_float_json(std::string& out, double v) {
  append_with(out, [v](char* p) { return format_float_json(p, v); });
}
void append_float_json(std::string& out, float v) {
  append_with(out, [v](char* p) { return format_float_json(p, v); });
}
std::string float_json(double v) {
  return string_with([v](char* p) { return format_float_json(p, v); });
}
std::string float_json(float v) {
  return string_with([v](char* p) { return format_float_json(p, v); });
}
void append_float_schema(std::string& out, double v) {
  append_with(out, [v](char* p) { return format_float_schema(p, v); });
}
void append_float_schema(std::string& out, float v) {
  append_with(out, [v](char* p) { return format_float_schema(p, v); });
}
std::string float_schema(double v) {
  return string_with([v](char* p) { return format_float_schema(p, v); });
}
std::string float_schema(float v) {
  return string_with([v](char* p) { return format_float_schema(p, v); });
}

}  // namespace zav::base
