// Writing compact JSON: no whitespace anywhere.
//
// Strings escape only `"` and `\` and the bytes below 0x20: \b \t \n \f \r for
// those five, \u00xx in lower-case hex for the others. Everything else,
// "/", 0x7F and non-ASCII UTF-8 included, is written as it is. Generic
// objects come out in ascending key-byte order (the order `Object` keeps);
// records written through `Writer` keep the order their writer uses.
// Non-finite floats are written as null. Strings are taken to be UTF-8 and
// written as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace zav::base::json {

enum class FloatStyle : uint8_t {
  Shortest,  // 1.0, 1e16, 1e-7 (the float_json form)
  Schema,    // 1.0, 1e+16, 1e-7 (the float_schema form)
};

// Appends `"text"` with the escapes above.
void append_string(std::string& out, std::string_view text);

// Compact text of a generic value.
void write(const Value& v, std::string& out, FloatStyle style = FloatStyle::Shortest);
[[nodiscard]] std::string to_string(const Value& v, FloatStyle style = FloatStyle::Shortest);

// Canonical JSON, the byte form signatures cover: compact, keys sorted, and
// no floating-point numbers at all.
enum class CanonicalErrorKind : uint8_t { Float };
struct CanonicalError {
  CanonicalErrorKind kind = CanonicalErrorKind::Float;
  double value = 0;  // the first float met, in writing order
  // "floats are not representable in payment envelopes (got 1.5)"
  [[nodiscard]] std::string to_string() const;
};
// Appends the canonical bytes; on failure `out` is left as it was.
[[nodiscard]] Result<void, CanonicalError> write_canonical(const Value& v, std::string& out);
[[nodiscard]] Result<std::string, CanonicalError> to_canonical_string(const Value& v);

// Builds compact JSON piece by piece, placing the commas. Calls must form one
// well-nested value: key() only directly inside an object, one value after
// each key. Not thread-safe.
class Writer {
 public:
  explicit Writer(std::string& out, FloatStyle style = FloatStyle::Shortest)
      : out_(out), style_(style) {}

  void null();
  void boolean(bool b);
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view s);
  void value(const Value& v);
  // Already-encoded JSON text, taken as one value.
  void raw(std::string_view json);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  [[nodiscard]] std::string& out() { return out_; }

 private:
  void sep() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }

  std::string& out_;
  FloatStyle style_;
  bool need_comma_ = false;
};

}  // namespace zav::base::json
