#include "base/json_reader.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/text_utf8.h"

namespace zav::base::json {
namespace {

// Byte classes inside a string: 0 plain ASCII, 1 closing quote, 2 backslash,
// 3 control byte, 4 start of a multi-byte sequence (or a stray byte).
constexpr auto kStringClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 3;
  t['"'] = 1;
  t['\\'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 4;
  return t;
}();

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// From byte i, the first byte that is not plain ASCII inside a string
// (class 0 above), or n. Whole words of eight are looked at first, marking
// each byte that is a quote, a backslash, below 0x20 or above 0x7F in its
// high bit. A borrow can mark a plain byte too, but only above a byte that
// is rightly marked, so the lowest mark is exact: in a little-endian load
// it is the first such byte.
size_t skip_plain(const unsigned char* p, size_t i, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    const uint64_t quote = v ^ (kOnes * '"');
    const uint64_t backslash = v ^ (kOnes * '\\');
    const uint64_t marks = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                            ((v - kOnes * 0x20) & ~v) | v) &
                           kHighs;
    if (marks == 0) continue;
    if constexpr (std::endian::native == std::endian::little) {
      return i + static_cast<size_t>(std::countr_zero(marks)) / 8;
    }
    break;
  }
  while (i < n && kStringClass[p[i]] == 0) ++i;
  return i;
}

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 10^0 .. 10^22, the powers of ten a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Decimal exponent of the leading nonzero digit of a number token that has
// one; the exponent saturates far beyond any double's range.
int64_t leading_exponent(const char* p, const char* end) {
  if (*p == '-') ++p;
  int64_t int_len = 0;
  for (const char* q = p; q < end && is_digit(*q); ++q) ++int_len;
  int64_t first = 0;
  const char* q = p;
  for (; q < end && *q != 'e' && *q != 'E'; ++q) {
    if (*q == '.') continue;
    if (*q != '0') break;
    ++first;
  }
  while (q < end && *q != 'e' && *q != 'E') ++q;
  int64_t exp = 0;
  if (q < end) {
    ++q;
    bool neg = *q == '-';
    if (*q == '+' || *q == '-') ++q;
    for (; q < end; ++q) exp = exp > 1'000'000'000'000 ? exp : exp * 10 + (*q - '0');
    if (neg) exp = -exp;
  }
  return int_len - 1 - first + exp;
}

}  // namespace

Result<Value, JsonError> parse(std::string_view text) {
  Reader r(text);
  Value v;
  if (auto ok = r.read_value(v); !ok) return fail(std::move(ok.error()));
  if (auto ok = r.finish(); !ok) return fail(std::move(ok.error()));
  return v;
}

JsonError Reader::error_at(size_t index, JsonErrorKind kind, std::string_view description) const {
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (s_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{kind, std::string(description), line, index - line_start};
}

JsonError Reader::error(std::string_view description) const {
  auto kind = description.starts_with("EOF") ? JsonErrorKind::Eof : JsonErrorKind::Syntax;
  return error_at(pos_, kind, description);
}

JsonError Reader::peek_error(std::string_view description) const {
  auto kind = description.starts_with("EOF") ? JsonErrorKind::Eof : JsonErrorKind::Syntax;
  return error_at(pos_ < n_ ? pos_ + 1 : n_, kind, description);
}

JsonError Reader::data_error(std::string description) const {
  JsonError e = error_at(pos_, JsonErrorKind::Data, {});
  e.description = std::move(description);
  return e;
}

int Reader::peek() {
  skip_ws();
  return pos_ < n_ ? static_cast<unsigned char>(s_[pos_]) : -1;
}

Result<void, JsonError> Reader::finish() {
  skip_ws();
  if (pos_ != n_) return fail(peek_error(kTrailingCharacters));
  return {};
}

Result<void, JsonError> Reader::enter() {
  if (depth_ == kMaxDepth) return fail(peek_error(kRecursionLimit));
  ++depth_;
  first_[depth_] = true;
  return {};
}

Result<void, JsonError> Reader::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (pos_ == n_) return fail(error(kEofValue));
    if (s_[pos_++] != *rest) return fail(error(kExpectedIdent));
  }
  return {};
}

Result<void, JsonError> Reader::parse_number(Number& num) {
  size_t start = pos_;
  bool neg = s_[pos_] == '-';
  if (neg) ++pos_;
  if (pos_ == n_) return fail(error(kEofValue));
  char c = s_[pos_++];
  uint64_t mant = 0;
  bool is_float = false;
  bool nonzero = c != '0';  // any nonzero digit before the exponent
  if (c == '0') {
    if (pos_ < n_ && is_digit(s_[pos_])) return fail(peek_error(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    mant = static_cast<uint64_t>(c - '0');
    // Nineteen digits always fit in 64 bits: only later ones need the check.
    for (const size_t unchecked = std::min(n_, pos_ + 18); pos_ < unchecked && is_digit(s_[pos_]);
         ++pos_) {
      mant = mant * 10 + static_cast<uint64_t>(s_[pos_] - '0');
    }
    for (; pos_ < n_ && is_digit(s_[pos_]); ++pos_) {
      auto d = static_cast<uint64_t>(s_[pos_] - '0');
      if (mant > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        is_float = true;  // too long for u64: read as a float
      } else if (!is_float) {
        mant = mant * 10 + d;
      }
    }
  } else {
    return fail(error(kInvalidNumber));
  }
  // For the exact fast path below: all digits as one integer while there
  // are at most 19 of them, and the power of ten that scales it.
  uint64_t digits = mant;
  bool digits_exact = !is_float && pos_ - start - (neg ? 1 : 0) <= 19;
  int64_t scale = 0;
  if (pos_ < n_ && s_[pos_] == '.') {
    ++pos_;
    if (pos_ == n_) return fail(peek_error(kEofValue));
    if (!is_digit(s_[pos_])) return fail(peek_error(kInvalidNumber));
    const size_t frac_start = pos_;
    for (; pos_ < n_ && is_digit(s_[pos_]); ++pos_) nonzero |= s_[pos_] != '0';
    const size_t frac_len = pos_ - frac_start;
    if (digits_exact && frac_len + (frac_start - 1 - start - (neg ? 1 : 0)) <= 19) {
      for (size_t k = frac_start; k < pos_; ++k) digits = digits * 10 + static_cast<uint64_t>(s_[k] - '0');
      scale = -static_cast<int64_t>(frac_len);
    } else {
      digits_exact = false;
    }
    is_float = true;
  }
  if (pos_ < n_ && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    bool exp_neg = false;
    if (pos_ < n_ && (s_[pos_] == '+' || s_[pos_] == '-')) exp_neg = s_[pos_++] == '-';
    if (pos_ == n_) return fail(error(kEofValue));
    if (!is_digit(s_[pos_])) {
      ++pos_;
      return fail(error(kInvalidNumber));
    }
    // An exponent past the i32 range is out of range at once for a nonzero
    // number growing; otherwise the value is zero.
    int32_t exp = 0;
    for (; pos_ < n_ && is_digit(s_[pos_]); ++pos_) {
      int32_t d = s_[pos_] - '0';
      if (exp > (std::numeric_limits<int32_t>::max() - d) / 10) {
        ++pos_;
        if (nonzero && !exp_neg) return fail(error(kNumberOutOfRange));
        while (pos_ < n_ && is_digit(s_[pos_])) ++pos_;
        num.form = Number::F64;
        num.f = neg ? -0.0 : 0.0;
        return {};
      }
      exp = exp * 10 + d;
    }
    scale += exp_neg ? -exp : exp;
    is_float = true;
  }
  if (!is_float) {
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    if (!neg) {
      num.form = Number::U64;
      num.u = mant;
      return {};
    }
    if (mant == 0) {
      num.form = Number::F64;
      num.f = -0.0;
      return {};
    }
    if (mant <= kMinMagnitude) {
      num.form = Number::I64;
      num.i = mant == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                    : -static_cast<int64_t>(mant);
      return {};
    }
  }
  num.form = Number::F64;
  // Both the digits and the power of ten are exact doubles here, and one
  // IEEE multiplication or division rounds correctly: the result is the
  // correctly rounded value of the text, as the full conversion gives.
  if (digits_exact && digits <= (uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
    const double d = static_cast<double>(digits);
    const double v = scale < 0 ? d / kExactPowersOfTen[-scale] : d * kExactPowersOfTen[scale];
    num.f = neg ? -v : v;
    return {};
  }
  auto r = std::from_chars(s_ + start, s_ + pos_, num.f);
  if (r.ec == std::errc::result_out_of_range) {
    if (leading_exponent(s_ + start, s_ + pos_) > 0) return fail(error(kNumberOutOfRange));
    num.f = neg ? -0.0 : 0.0;  // below the smallest subnormal
  }
  return {};
}

Result<uint16_t, JsonError> Reader::parse_hex4() {
  if (n_ - pos_ < 4) {
    pos_ = n_;
    return fail(error(kEofString));
  }
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(s_[pos_++]);
    if (h < 0) return fail(error(kInvalidEscape));
    v = (v << 4) | static_cast<unsigned>(h);
  }
  return static_cast<uint16_t>(v);
}

Result<void, JsonError> Reader::parse_escape(std::string& out) {
  if (pos_ == n_) return fail(error(kEofString));
  switch (s_[pos_++]) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return fail(error(kInvalidEscape));
  }
  auto n1 = parse_hex4();
  if (!n1) return fail(std::move(n1.error()));
  if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return fail(error(kLoneLeadingSurrogate));
  if (*n1 < 0xD800 || *n1 > 0xDBFF) {
    append_utf8(out, *n1);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char want : {'\\', 'u'}) {
    if (pos_ == n_) return fail(error(kEofString));
    if (s_[pos_++] != want) return fail(error(kUnexpectedEndOfHexEscape));
  }
  auto n2 = parse_hex4();
  if (!n2) return fail(std::move(n2.error()));
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail(error(kLoneLeadingSurrogate));
  append_utf8(out, 0x10000 + ((char32_t{*n1} - 0xD800) << 10) + (char32_t{*n2} - 0xDC00));
  return {};
}

Result<void, JsonError> Reader::parse_string(std::string& out) {
  out.clear();
  auto p = reinterpret_cast<const unsigned char*>(s_);
  const size_t n = n_;
  size_t i = pos_;
  size_t start = i;
  // Invalid UTF-8 is reported once the string has been read to its end, so
  // an unterminated string or a control byte is reported first.
  bool bad_utf8 = false;
  for (;;) {
    i = skip_plain(p, i, n);
    if (i == n) {
      pos_ = i;
      return fail(error(kEofString));
    }
    switch (kStringClass[p[i]]) {
      case 1:
        out.append(s_ + start, i - start);
        pos_ = i + 1;
        if (bad_utf8) return fail(error(kInvalidCodePoint));
        return {};
      case 2:
        out.append(s_ + start, i - start);
        pos_ = i + 1;
        if (auto ok = parse_escape(out); !ok) return ok;
        i = start = pos_;
        break;
      case 3:
        pos_ = i + 1;
        return fail(error(kControlCharacter));
      default: {
        char32_t cp;
        size_t len = utf8_decode(p + i, n - i, cp);
        if (len == 0) {
          bad_utf8 = true;
          len = 1;
        }
        i += len;
      }
    }
  }
}

Result<void, JsonError> Reader::parse_value(Value& out) {
  skip_ws();
  if (pos_ == n_) return fail(peek_error(kEofValue));
  switch (s_[pos_]) {
    case 'n':
      ++pos_;
      out.v_.emplace<std::monostate>();
      return parse_ident("ull");
    case 't':
      ++pos_;
      out.v_.emplace<bool>(true);
      return parse_ident("rue");
    case 'f':
      ++pos_;
      out.v_.emplace<bool>(false);
      return parse_ident("alse");
    case '"':
      ++pos_;
      return parse_string(out.v_.emplace<std::string>());
    case '[': {
      if (auto ok = enter(); !ok) return ok;
      ++pos_;
      Array& items = out.v_.emplace<Array>();
      for (bool first = true;; first = false) {
        skip_ws();
        if (pos_ == n_) return fail(peek_error(kEofList));
        if (s_[pos_] == ']') {
          ++pos_;
          break;
        }
        if (!first) {
          if (s_[pos_] != ',') return fail(peek_error(kExpectedListCommaOrEnd));
          ++pos_;
          skip_ws();
          if (pos_ == n_) return fail(peek_error(kEofValue));
          if (s_[pos_] == ']') return fail(peek_error(kTrailingComma));
        }
        if (items.empty()) items.reserve(4);
        if (auto ok = parse_value(items.emplace_back()); !ok) return ok;
      }
      leave();
      return {};
    }
    case '{': {
      if (auto ok = enter(); !ok) return ok;
      ++pos_;
      Object& obj = out.v_.emplace<Object>();
      std::vector<Object::Member>& members = obj.members_;
      for (bool first = true;; first = false) {
        skip_ws();
        if (pos_ == n_) return fail(peek_error(kEofObject));
        if (s_[pos_] == '}') {
          ++pos_;
          break;
        }
        if (!first) {
          if (s_[pos_] != ',') return fail(peek_error(kExpectedObjectCommaOrEnd));
          ++pos_;
          skip_ws();
          if (pos_ == n_) return fail(peek_error(kEofValue));
        }
        if (s_[pos_] != '"') {
          return fail(peek_error(s_[pos_] == '}' ? kTrailingComma : kKeyMustBeString));
        }
        ++pos_;
        if (members.empty()) members.reserve(8);
        auto& m = members.emplace_back();
        if (auto ok = parse_string(m.first); !ok) return ok;
        if (auto ok = colon(); !ok) return ok;
        if (auto ok = parse_value(m.second); !ok) return ok;
      }
      leave();
      obj.normalise();
      return {};
    }
    default:
      if (s_[pos_] == '-' || is_digit(s_[pos_])) {
        Number num;
        if (auto ok = parse_number(num); !ok) return ok;
        switch (num.form) {
          case Number::U64: out.v_.emplace<uint64_t>(num.u); break;
          case Number::I64: out.v_.emplace<int64_t>(num.i); break;
          case Number::F64: out.v_.emplace<double>(num.f); break;
        }
        return {};
      }
      return fail(peek_error(kExpectedValue));
  }
}

Result<Value, JsonError> Reader::read_value() {
  Value v;
  if (auto ok = parse_value(v); !ok) return fail(std::move(ok.error()));
  return v;
}

Result<void, JsonError> Reader::read_value(Value& out) { return parse_value(out); }

Result<void, JsonError> Reader::skip_value() {
  Value ignored;
  return parse_value(ignored);
}

}  // namespace zav::base::json
