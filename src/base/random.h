// Random bytes from the operating system (getrandom), for keys, nonces and
// ids. There is no fallback generator: when the source fails the process
// ends, so a weak secret is never produced.
//
// Safe for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zav::base {

// What the process prints after "FATAL: " when the source fails. The first
// "{}" is replaced by the source's error description; callers that draw a
// secret pass their own text naming what was being made.
inline constexpr std::string_view kRandomFailureMessage = "getrandom failure ({}); aborting";

// Fills `out`, asking for at most 256 bytes per call and retrying
// interrupted calls. Any other failure is fatal.
void random_bytes(std::span<uint8_t> out,
                  std::string_view failure_message = kRandomFailureMessage) noexcept;

// As `random_bytes`, but reports a failing source by returning false (with
// `out` partly filled) instead of ending the process. Only for values that
// have a non-secret fallback.
[[nodiscard]] bool try_random_bytes(std::span<uint8_t> out) noexcept;

[[nodiscard]] uint64_t random_u64(
    std::string_view failure_message = kRandomFailureMessage) noexcept;

// For non-secret values (nonces, ids). A secret belongs in a SecretBytes,
// filled through random_bytes(secret.span()), so no copy outlives it.
template <std::size_t N>
[[nodiscard]] std::array<uint8_t, N> random_array(
    std::string_view failure_message = kRandomFailureMessage) noexcept {
  std::array<uint8_t, N> out;
  random_bytes(out, failure_message);
  return out;
}

}  // namespace zav::base
