// The text forms of floating-point numbers, gathered in one place. Every form
// uses the shortest digits that read back to the same value at the number's
// own width (f32 or f64); they differ only in notation:
//
//   display  plain decimal, never an exponent, no ".0" on whole values
//            (16, 0.5, 0.0000001, 1000000000000000000000, -0)
//   debug    ".0" on whole values; exponent at magnitude >= 1e16 or < 1e-4
//            (3.0, 1e16, 1.5e-5, -0.0)
//   json     the JSON writer's numbers: ".0" on whole values; exponent
//            outside [1e-5, 1e16) for f64 and [1e-6, 1e13) for f32, written
//            without a plus sign (1.0, 0.00001, 1e16, 1.5e-7)
//   schema   as json for f64 but the exponent sign is always written
//            (1e+16, 1.234e+33, 1e-7, 5e-324)
//
// display and debug write NaN, inf and -inf for the special values; json and
// schema write null, since JSON has no such numbers.
#pragma once

#include <cstddef>
#include <string>

namespace zav::base {

void append_float_display(std::string& out, double v);
void append_float_display(std::string& out, float v);
void append_float_debug(std::string& out, double v);
void append_float_debug(std::string& out, float v);
void append_float_json(std::string& out, double v);
void append_float_json(std::string& out, float v);
void append_float_schema(std::string& out, double v);
void append_float_schema(std::string& out, float v);

// The json and schema forms into a buffer of at least kFloatJsonBufferSize
// bytes; return the end of what was written.
inline constexpr size_t kFloatJsonBufferSize = 32;
char* format_float_json(char* buf, double v);
char* format_float_json(char* buf, float v);
char* format_float_schema(char* buf, double v);
char* format_float_schema(char* buf, float v);

[[nodiscard]] std::string float_display(double v);
[[nodiscard]] std::string float_display(float v);
[[nodiscard]] std::string float_debug(double v);
[[nodiscard]] std::string float_debug(float v);
[[nodiscard]] std::string float_json(double v);
[[nodiscard]] std::string float_json(float v);
[[nodiscard]] std::string float_schema(double v);
[[nodiscard]] std::string float_schema(float v);

}  // namespace zav::base
