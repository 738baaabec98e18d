#include "base/json_error.h"

#include <fmt/format.h>

#include "base/text_float.h"
#include "base/text_quote.h"

namespace zav::base {

std::string JsonError::to_string() const {
  if (!has_position()) return description;
  return fmt::format("{} at line {} column {}", description, line, column);
}

namespace json {
namespace {

std::string one_of(std::string_view head, std::string_view name, const std::string_view* expected,
                   size_t count, std::string_view none) {
  std::string out = fmt::format("{} `{}`, ", head, name);
  if (count == 0) {
    out.append(none);
  } else if (count == 1) {
    out.append(fmt::format("expected `{}`", expected[0]));
  } else if (count == 2) {
    out.append(fmt::format("expected `{}` or `{}`", expected[0], expected[1]));
  } else {
    out.append("expected one of ");
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) out.append(", ");
      out.append(fmt::format("`{}`", expected[i]));
    }
  }
  return out;
}

}  // namespace

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}
std::string unknown_field(std::string_view name, const std::string_view* expected, size_t count) {
  return one_of("unknown field", name, expected, count, "there are no fields");
}
std::string unknown_variant(std::string_view name, const std::string_view* expected, size_t count) {
  return one_of("unknown variant", name, expected, count, "there are no variants");
}
std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}
std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}
std::string invalid_length(size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string with_elements(std::string_view expecting, size_t n) {
  return fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}

std::string unexpected_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
std::string unexpected_unsigned(uint64_t v) { return fmt::format("integer `{}`", v); }
std::string unexpected_signed(int64_t v) { return fmt::format("integer `{}`", v); }
std::string unexpected_float(double v) {
  return fmt::format("floating point `{}`", float_json(v));
}
std::string unexpected_string(std::string_view v) { return "string " + quoted_form(v); }

}  // namespace json
}  // namespace zav::base
