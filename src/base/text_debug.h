// Debug texts in the struct style used across error messages and reprs:
// `Name { a: 1, b: [1, 2] }`, `Name(x, y)`, `Some(x)`, `None`, durations as
// "5s" / "9.5ms" / "500µs", and ids as "0x1f" or zero-padded "0x000000000000001f".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/duration.h"

namespace zav::base {

// Builds `Name { field: value, ... }`; with no fields the text is just `Name`.
// Values are given already rendered. Not thread-safe.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}

  DebugStruct& field(std::string_view name, std::string_view value);
  [[nodiscard]] std::string finish() const;

 private:
  std::string out_;
  bool any_ = false;
};

// `Name(a, b)`.
[[nodiscard]] std::string debug_tuple(std::string_view name,
                                      std::initializer_list<std::string_view> items);
// `[a, b]`.
[[nodiscard]] std::string debug_list(std::span<const std::string> items);
// `Some(x)`; an absent value is the text kDebugNone.
[[nodiscard]] std::string debug_some(std::string_view inner);
inline constexpr std::string_view kDebugNone = "None";

// The debug form of a duration: with whole seconds present, seconds with the
// nanoseconds as a decimal fraction ("1.5s", "30s"); otherwise the largest of
// ms, µs and ns that makes the number at least 1 ("9.5ms", "500µs", "1ns",
// "0ns"). Trailing zeros of the fraction are dropped.
[[nodiscard]] std::string duration_debug(Duration d);
void append_duration_debug(std::string& out, Duration d);

// "0x" and lower-case hex digits without leading zeros ("0x0", "0x1f").
[[nodiscard]] std::string hex_id(uint64_t id);
// "0x" and exactly 16 lower-case hex digits.
[[nodiscard]] std::string hex_id16(uint64_t id);

}  // namespace zav::base
