// Reading JSON text: one generic value, or piece by piece for typed records.
//
// The text must be UTF-8; whitespace (space, tab, line feed, carriage return)
// may surround the value; arrays and objects nest at most 127 deep (the 128th
// level is refused with "recursion limit exceeded"). Errors carry the wording
// and positions of json_error.h: a syntax fault is placed at the byte that
// revealed it; a data fault (wrong type, wrong range, unknown or missing
// member) right after what the reader had consumed when it found it.
//
// A Reader reads one document front to back; after any error it must not be
// used further. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_error.h"
#include "base/json_value.h"

namespace zav::base::json {

// Parses a whole document into a generic value; repeated keys keep the last.
[[nodiscard]] Result<Value, JsonError> parse(std::string_view text);

class Reader {
 public:
  // Nesting levels a document may open; opening one more is an error.
  static constexpr int kMaxDepth = 127;

  explicit Reader(std::string_view text) : s_(text.data()), n_(text.size()) {}

  // Only whitespace may remain ("trailing characters" otherwise).
  [[nodiscard]] Result<void, JsonError> finish();

  // One generic value.
  [[nodiscard]] Result<Value, JsonError> read_value();
  [[nodiscard]] Result<void, JsonError> read_value(Value& out);
  // Checks and skips one value.
  [[nodiscard]] Result<void, JsonError> skip_value();

  // Skips whitespace and returns the next byte, or -1 at the end.
  [[nodiscard]] int peek();
  // When the next value is null, consumes it and returns true.
  [[nodiscard]] Result<bool, JsonError> take_null();

  // Typed scalars. `expecting` names the type in "invalid type" and "invalid
  // value" texts ("u32", "a string", ...). Integers refuse fractions,
  // exponents, -0, quoted numbers and values outside [min, max].
  [[nodiscard]] Result<bool, JsonError> read_bool();
  [[nodiscard]] Result<uint64_t, JsonError> read_unsigned(uint64_t max, std::string_view expecting);
  [[nodiscard]] Result<int64_t, JsonError> read_signed(int64_t min, int64_t max,
                                                       std::string_view expecting);
  // Any number, converted; `expecting` is "f64" or "f32".
  [[nodiscard]] Result<double, JsonError> read_number(std::string_view expecting);
  [[nodiscard]] Result<void, JsonError> read_string(std::string& out);

  // Objects: begin_object, then per member next_key (false once the closing
  // brace is consumed), colon, and the member's value.
  [[nodiscard]] Result<void, JsonError> begin_object(std::string_view expecting);
  [[nodiscard]] Result<bool, JsonError> next_key(std::string& key);
  [[nodiscard]] Result<void, JsonError> colon() {
    skip_ws();
    if (pos_ == n_) return fail(peek_error(kEofObject));
    if (s_[pos_] != ':') return fail(peek_error(kExpectedColon));
    ++pos_;
    return {};
  }

  // Arrays: begin_array, then next_element before each element (false once
  // the closing bracket is consumed). A reader that takes a fixed number of
  // elements calls end_array instead of a last next_element.
  [[nodiscard]] Result<void, JsonError> begin_array(std::string_view expecting);
  [[nodiscard]] Result<bool, JsonError> next_element();
  [[nodiscard]] Result<void, JsonError> end_array();

  // Either '{' or '[' opened by begin_record; which one is returned.
  enum class Shape : uint8_t { Object, Array };
  [[nodiscard]] Result<Shape, JsonError> begin_record(std::string_view expecting);

  // "invalid type: <the next value>, expected <expecting>", consuming a scalar
  // so the position falls after it. Syntax errors in that value win.
  [[nodiscard]] JsonError invalid_type(std::string_view expecting);
  // A data error placed after what has been consumed.
  [[nodiscard]] JsonError data_error(std::string description) const;
  // A syntax error placed at the next byte (after any whitespace was skipped).
  [[nodiscard]] JsonError peek_error(std::string_view description) const;

  // Bytes consumed so far.
  [[nodiscard]] size_t offset() const { return pos_; }

 private:
  struct Number {
    enum Form : uint8_t { U64, I64, F64 } form;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };

  JsonError error_at(size_t index, JsonErrorKind kind, std::string_view description) const;
  // At the bytes consumed.
  JsonError error(std::string_view description) const;

  void skip_ws() {
    size_t i = pos_;
    while (i < n_ && (s_[i] == ' ' || s_[i] == '\n' || s_[i] == '\t' || s_[i] == '\r')) ++i;
    pos_ = i;
  }
  Result<void, JsonError> enter();
  // Opens `open` ("{" or "["), or fails as a value of the wrong type.
  Result<void, JsonError> begin_container(char open, std::string_view expecting);
  void leave() { --depth_; }
  Result<void, JsonError> parse_ident(const char* rest);
  // Into `num` rather than as a result: the caller's own slot is filled in
  // place, which keeps a number's hot path free of copies.
  Result<void, JsonError> parse_number(Number& num);
  Result<void, JsonError> parse_string(std::string& out);
  Result<void, JsonError> parse_escape(std::string& out);
  Result<uint16_t, JsonError> parse_hex4();
  Result<void, JsonError> parse_value(Value& out);

  const char* s_;
  size_t n_;
  size_t pos_ = 0;
  int depth_ = 0;
  // Per open container of the piecewise interface: no element read yet.
  bool first_[kMaxDepth + 1] = {};
  std::string scratch_;
};

}  // namespace zav::base::json
