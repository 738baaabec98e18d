// Argument conversion at the edge of the module.
//
// Functions take their parameters as py::object and convert them here, in
// signature order, so every message is ours. A failed conversion raises its
// own exception (TypeError, OverflowError, UnicodeEncodeError) with the note
// "while processing '<argument>'" attached, and throws py::error_already_set.
// All of it needs the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace zav::python {

namespace py = pybind11;

// Adds the note to the exception currently being raised.
void add_argument_note(const char* argument) noexcept;

// Raises TypeError "'<type>' object is not an instance of '<expected>'"
// ("'None' is not an instance of '<expected>'" for None), with the note.
[[noreturn]] void raise_not_instance(py::handle value, const char* expected, const char* argument);

// Integers: an int, a bool or anything with __index__. Other types raise the
// interpreter's TypeError ("'float' object cannot be interpreted as an
// integer"); values outside the type's range raise OverflowError.
[[nodiscard]] uint64_t to_u64(py::handle value, const char* argument);
[[nodiscard]] int64_t to_i64(py::handle value, const char* argument);

template <std::integral T>
[[nodiscard]] T to_int(py::handle value, const char* argument);

// Bytes: a bytes object or an instance of a bytes subclass; bytearray,
// memoryview and str are refused. The view lives as long as `value`.
[[nodiscard]] std::string_view to_bytes(py::handle value, const char* argument);

// Text: a str, as UTF-8. A str holding lone surrogates raises
// UnicodeEncodeError. The view lives as long as `value`.
[[nodiscard]] std::string_view to_str(py::handle value, const char* argument);
// None gives nullopt.
[[nodiscard]] std::optional<std::string> to_optional_str(py::handle value, const char* argument);

// An instance of the bound class T (or a subclass), shown as `class_name` in
// the message. The reference lives as long as `value`.
template <class T>
[[nodiscard]] T& to_instance(py::handle value, const char* class_name, const char* argument) {
  if (!py::isinstance<T>(value)) raise_not_instance(value, class_name, argument);
  return value.cast<T&>();
}

namespace detail {
[[noreturn]] void raise_out_of_range(const char* argument);
}

template <std::integral T>
T to_int(py::handle value, const char* argument) {
  if constexpr (std::is_signed_v<T>) {
    int64_t v = to_i64(value, argument);
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
      detail::raise_out_of_range(argument);
    return static_cast<T>(v);
  } else {
    uint64_t v = to_u64(value, argument);
    if (v > std::numeric_limits<T>::max()) detail::raise_out_of_range(argument);
    return static_cast<T>(v);
  }
}

}  // namespace zav::python
