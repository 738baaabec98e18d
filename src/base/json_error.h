// The JSON reader's error: a description and the place it was found.
//
// The display text is "<description> at line L column C". Lines count from 1;
// the column is the number of bytes of that line the reader had consumed when
// it found the fault (0 when it had read nothing of the line). Errors that
// were not made against a text (reading a record out of a `Value`) carry no
// position and display the description alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zav::base {

enum class JsonErrorKind : uint8_t {
  Syntax,  // malformed text, nesting past the limit, a number out of range
  Eof,     // the text ended inside a value
  Data,    // well-formed JSON that does not fit the record being read
};

struct JsonError {
  JsonErrorKind kind{};
  std::string description;
  size_t line = 0;  // 0: no position
  size_t column = 0;

  [[nodiscard]] bool has_position() const { return line != 0; }
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

namespace json {

// Descriptions of syntax and end-of-input errors.
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Descriptions of data errors, the record reader's wording.
[[nodiscard]] std::string missing_field(std::string_view name);
[[nodiscard]] std::string duplicate_field(std::string_view name);
// "unknown field `x`, expected `a`" / "... expected `a` or `b`" /
// "... expected one of `a`, `b`, `c`" / "... there are no fields".
[[nodiscard]] std::string unknown_field(std::string_view name, const std::string_view* expected,
                                        size_t count);
// The same forms for variants ("... there are no variants").
[[nodiscard]] std::string unknown_variant(std::string_view name, const std::string_view* expected,
                                          size_t count);
// "invalid type: <unexpected>, expected <expected>"; `unexpected` is one of the
// forms below.
[[nodiscard]] std::string invalid_type(std::string_view unexpected, std::string_view expected);
// "invalid value: <unexpected>, expected <expected>".
[[nodiscard]] std::string invalid_value(std::string_view unexpected, std::string_view expected);
// "invalid length <n>, expected <expected>".
[[nodiscard]] std::string invalid_length(size_t n, std::string_view expected);
// "<expecting> with <n> elements" ("element" for one).
[[nodiscard]] std::string with_elements(std::string_view expecting, size_t n);

// The unexpected-value forms: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"" (the quoted form), "sequence", "map".
[[nodiscard]] std::string unexpected_bool(bool v);
[[nodiscard]] std::string unexpected_unsigned(uint64_t v);
[[nodiscard]] std::string unexpected_signed(int64_t v);
[[nodiscard]] std::string unexpected_float(double v);
[[nodiscard]] std::string unexpected_string(std::string_view v);
inline constexpr std::string_view kUnexpectedNull = "null";
inline constexpr std::string_view kUnexpectedSequence = "sequence";
inline constexpr std::string_view kUnexpectedMap = "map";

}  // namespace json
}  // namespace zav::base
