// Error conventions shared by every area.
//
// Errors are values: a fallible call returns `Result<T, E>` (std::expected).
// Each error family is a struct with a `kind` enumeration and a stable
// display text from `to_string()`; the fronts map kinds to Python exception
// classes and C return codes, so a family never reports by text alone.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zav::base {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
[[nodiscard]] inline std::unexpected<E> fail(E e) {
  return std::unexpected<E>(std::move(e));
}

// A family whose errors are a kind plus a display text. Families with richer
// payloads define their own struct with the same two members.
template <class Kind>
struct KindError {
  Kind kind{};
  std::string message;

  [[nodiscard]] const std::string& to_string() const { return message; }
  friend bool operator==(const KindError&, const KindError&) = default;
};

// "prefix: inner": how an outer layer names the error of an inner one.
[[nodiscard]] std::string wrap(std::string_view prefix, std::string_view inner);

// Prints "FATAL: <message>" to standard error and aborts. For states the
// process cannot go on from (no randomness, a broken invariant).
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace zav::base
