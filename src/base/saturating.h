// Saturating arithmetic on unsigned integers: sums stick at the type's
// maximum, differences at zero, instead of wrapping.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace zav::base {

template <class U>
[[nodiscard]] constexpr U saturating_add(U a, std::type_identity_t<U> b) noexcept {
  static_assert(std::is_unsigned_v<U>);
  U r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<U>::max() : r;
}

template <class U>
[[nodiscard]] constexpr U saturating_sub(U a, std::type_identity_t<U> b) noexcept {
  static_assert(std::is_unsigned_v<U>);
  return a > b ? static_cast<U>(a - b) : U{0};
}

template <class U>
[[nodiscard]] constexpr U saturating_mul(U a, std::type_identity_t<U> b) noexcept {
  static_assert(std::is_unsigned_v<U>);
  U r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<U>::max() : r;
}

// Adds `n` to a shared counter, relaxed: it counts, it does not order other
// memory. Sticks at the counter type's maximum (`n` may be wider).
template <class U>
void saturating_add(std::atomic<U>& c, uint64_t n) noexcept {
  static_assert(std::is_unsigned_v<U>);
  U cur = c.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t sum;
    U next = __builtin_add_overflow(static_cast<uint64_t>(cur), n, &sum) || sum > std::numeric_limits<U>::max()
                 ? std::numeric_limits<U>::max()
                 : static_cast<U>(sum);
    if (next == cur || c.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return;
  }
}

// Takes `n` from a shared counter, relaxed; sticks at zero.
template <class U>
void saturating_sub(std::atomic<U>& c, uint64_t n) noexcept {
  static_assert(std::is_unsigned_v<U>);
  U cur = c.load(std::memory_order_relaxed);
  for (;;) {
    U next = static_cast<uint64_t>(cur) > n ? static_cast<U>(cur - n) : U{0};
    if (next == cur || c.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return;
  }
}

}  // namespace zav::base
