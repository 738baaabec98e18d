// Duration: whole seconds plus nanoseconds, as the wire formats and configs
// carry them. Arithmetic saturates; the largest value means "never".
//
// Immutable value type; safe for concurrent use.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>

namespace zav::base {

class Duration {
 public:
  static constexpr uint32_t kNanosPerSec = 1'000'000'000;

  constexpr Duration() = default;
  // `nanos` above one second carries into the seconds, saturating.
  constexpr Duration(uint64_t secs, uint32_t nanos) {
    uint64_t extra = nanos / kNanosPerSec;
    nanos_ = nanos % kNanosPerSec;
    if (secs > std::numeric_limits<uint64_t>::max() - extra) {
      *this = never();
    } else {
      secs_ = secs + extra;
    }
  }

  static constexpr Duration zero() { return {}; }
  static constexpr Duration never() {
    Duration d;
    d.secs_ = std::numeric_limits<uint64_t>::max();
    d.nanos_ = kNanosPerSec - 1;
    return d;
  }
  static constexpr Duration from_secs(uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(uint64_t ms) {
    return {ms / 1000, static_cast<uint32_t>(ms % 1000) * 1'000'000u};
  }
  static constexpr Duration from_micros(uint64_t us) {
    return {us / 1'000'000, static_cast<uint32_t>(us % 1'000'000) * 1000u};
  }
  static constexpr Duration from_nanos(uint64_t ns) {
    return {ns / kNanosPerSec, static_cast<uint32_t>(ns % kNanosPerSec)};
  }
  // Negative or non-finite inputs give zero; values too large give never().
  static Duration from_secs_f64(double s);

  constexpr uint64_t secs() const { return secs_; }
  constexpr uint32_t subsec_nanos() const { return nanos_; }
  constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }
  constexpr bool is_never() const { return *this == never(); }

  // Totals saturate at the type's maximum.
  constexpr uint64_t as_millis_saturating() const { return total(1000, 1'000'000); }
  constexpr uint64_t as_micros_saturating() const { return total(1'000'000, 1000); }
  constexpr uint64_t as_nanos_saturating() const { return total(kNanosPerSec, 1); }
  double as_secs_f64() const { return static_cast<double>(secs_) + nanos_ / 1e9; }

  constexpr Duration saturating_add(Duration o) const {
    uint64_t n = uint64_t{nanos_} + o.nanos_;
    uint64_t carry = n / kNanosPerSec;
    if (secs_ > std::numeric_limits<uint64_t>::max() - o.secs_ ||
        secs_ + o.secs_ > std::numeric_limits<uint64_t>::max() - carry)
      return never();
    return {secs_ + o.secs_ + carry, static_cast<uint32_t>(n % kNanosPerSec)};
  }
  constexpr Duration saturating_sub(Duration o) const {
    if (*this <= o) return zero();
    uint64_t s = secs_ - o.secs_;
    uint32_t n;
    if (nanos_ >= o.nanos_) {
      n = nanos_ - o.nanos_;
    } else {
      --s;
      n = nanos_ + kNanosPerSec - o.nanos_;
    }
    return {s, n};
  }
  constexpr Duration saturating_mul(uint64_t k) const {
    if (k == 0) return zero();
    unsigned __int128 total_ns =
        (static_cast<unsigned __int128>(secs_) * kNanosPerSec + nanos_) * k;
    unsigned __int128 s = total_ns / kNanosPerSec;
    if (s > std::numeric_limits<uint64_t>::max()) return never();
    return {static_cast<uint64_t>(s), static_cast<uint32_t>(total_ns % kNanosPerSec)};
  }

  // For timers: never() and anything past the clock's range clamp to its max.
  std::chrono::nanoseconds to_chrono() const {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t ns = as_nanos_saturating();
    return std::chrono::nanoseconds(static_cast<int64_t>(ns > kMax ? kMax : ns));
  }

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;

 private:
  constexpr uint64_t total(uint64_t per_sec, uint64_t ns_per_unit) const {
    unsigned __int128 t =
        static_cast<unsigned __int128>(secs_) * per_sec + nanos_ / ns_per_unit;
    return t > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                    : static_cast<uint64_t>(t);
  }

  uint64_t secs_ = 0;
  uint32_t nanos_ = 0;
};

}  // namespace zav::base
