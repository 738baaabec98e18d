#include "base/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "base/text_float.h"

namespace zav::base::json {
namespace {

// For each byte: 0 when written raw, else the letter after the backslash
// ('u' for the \u00xx form).
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Appends to a string through a raw cursor: room is made in steps of at
// least `step` bytes, and the string is cut to what was written when the
// buffer is released.
class Out {
 public:
  explicit Out(std::string& s, size_t step) : s_(s), step_(step), p_(s.data() + s.size()), end_(p_) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { s_.resize(static_cast<size_t>(p_ - s_.data())); }

  // Room for `n` more bytes at the cursor, which is returned.
  char* room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void advance(char* to) { p_ = to; }
  void put(char c) {
    *room(1) = c;
    ++p_;
  }
  void put(std::string_view t) {
    std::memcpy(room(t.size()), t.data(), t.size());
    p_ += t.size();
  }
  size_t mark() const { return static_cast<size_t>(p_ - s_.data()); }
  // Forgets everything written since the mark.
  void rewind(size_t mark) { p_ = s_.data() + mark; }

 private:
  void grow(size_t n) {
    size_t used = static_cast<size_t>(p_ - s_.data());
    size_t want = used + std::max(n, step_);
    if (want > s_.capacity()) s_.reserve(std::max(want, s_.capacity() * 2));
    s_.resize(want);
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  size_t step_;
  char* p_;
  char* end_;
};

// Whole values are written in steps of this much; single strings exactly.
constexpr size_t kValueStep = 512;

void put_string(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = text.data();
  const char* end = p + text.size();
  char* o = out.room(text.size() + 2);
  *o++ = '"';
  for (; p < end; ++p) {
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) {
      *o++ = *p;
      continue;
    }
    // An escape takes up to six bytes where one was planned.
    out.advance(o);
    o = out.room(static_cast<size_t>(end - p) + 6);
    *o++ = '\\';
    if (e == 'u') {
      *o++ = 'u';
      *o++ = '0';
      *o++ = '0';
      *o++ = kHex[(*p >> 4) & 0xF];
      *o++ = kHex[*p & 0xF];
    } else {
      *o++ = e;
    }
  }
  *o++ = '"';
  out.advance(o);
}

template <class I>
void put_int(Out& out, I v) {
  char* o = out.room(24);
  out.advance(std::to_chars(o, o + 24, v).ptr);
}

void put_f64(Out& out, double v, FloatStyle style) {
  char* o = out.room(kFloatJsonBufferSize);
  out.advance(style == FloatStyle::Schema ? format_float_schema(o, v) : format_float_json(o, v));
}

// Writes `v`; in canonical mode stops at the first float and returns it.
const double* put_value(Out& out, const Value& v, FloatStyle style, bool canonical) {
  switch (v.kind()) {
    case Value::Kind::Null: out.put("null"); return nullptr;
    case Value::Kind::Bool: out.put(*v.as_bool() ? "true" : "false"); return nullptr;
    case Value::Kind::Number:
      switch (v.number_kind()) {
        case Value::NumberKind::U64: put_int(out, *v.as_u64()); return nullptr;
        case Value::NumberKind::I64: put_int(out, *v.as_i64()); return nullptr;
        case Value::NumberKind::F64:
          if (canonical) return v.as_f64();
          put_f64(out, *v.as_f64(), style);
          return nullptr;
      }
      return nullptr;
    case Value::Kind::String: put_string(out, *v.as_string()); return nullptr;
    case Value::Kind::Array: {
      out.put('[');
      bool first = true;
      for (const Value& e : *v.as_array()) {
        if (!first) out.put(',');
        first = false;
        if (const double* f = put_value(out, e, style, canonical)) return f;
      }
      out.put(']');
      return nullptr;
    }
    case Value::Kind::Object: {
      out.put('{');
      bool first = true;
      for (const auto& [k, e] : *v.as_object()) {
        if (!first) out.put(',');
        first = false;
        put_string(out, k);
        out.put(':');
        if (const double* f = put_value(out, e, style, canonical)) return f;
      }
      out.put('}');
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  Out o(out, 0);
  put_string(o, text);
}

void write(const Value& v, std::string& out, FloatStyle style) {
  Out o(out, kValueStep);
  put_value(o, v, style, false);
}

std::string to_string(const Value& v, FloatStyle style) {
  std::string out;
  write(v, out, style);
  return out;
}

std::string CanonicalError::to_string() const {
  std::string out = "floats are not representable in payment envelopes (got ";
  append_float_display(out, value);
  out.push_back(')');
  return out;
}

Result<void, CanonicalError> write_canonical(const Value& v, std::string& out) {
  Out o(out, kValueStep);
  size_t mark = o.mark();
  if (const double* f = put_value(o, v, FloatStyle::Shortest, true)) {
    o.rewind(mark);
    return fail(CanonicalError{CanonicalErrorKind::Float, *f});
  }
  return {};
}

Result<std::string, CanonicalError> to_canonical_string(const Value& v) {
  std::string out;
  if (auto ok = write_canonical(v, out); !ok) return fail(ok.error());
  return out;
}

void Writer::null() {
  sep();
  out_.append("null");
}

void Writer::boolean(bool b) {
  sep();
  out_.append(b ? "true" : "false");
}

void Writer::u64(uint64_t v) {
  sep();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::i64(int64_t v) {
  sep();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::f64(double v) {
  sep();
  char buf[kFloatJsonBufferSize];
  out_.append(buf, style_ == FloatStyle::Schema ? format_float_schema(buf, v)
                                                : format_float_json(buf, v));
}

void Writer::f32(float v) {
  sep();
  char buf[kFloatJsonBufferSize];
  out_.append(buf, style_ == FloatStyle::Schema ? format_float_schema(buf, v)
                                                : format_float_json(buf, v));
}

void Writer::string(std::string_view s) {
  sep();
  append_string(out_, s);
}

void Writer::value(const Value& v) {
  sep();
  write(v, out_, style_);
}

void Writer::raw(std::string_view json) {
  sep();
  out_.append(json);
}

void Writer::begin_object() {
  sep();
  out_.push_back('{');
  need_comma_ = false;
}

void Writer::key(std::string_view k) {
  if (need_comma_) out_.push_back(',');
  append_string(out_, k);
  out_.push_back(':');
  need_comma_ = false;
}

void Writer::end_object() {
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::begin_array() {
  sep();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
}

}  // namespace zav::base::json
