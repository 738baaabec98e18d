// Atomic amounts: a whole number of an asset's smallest unit, 0 to 2^128-1,
// carried as a decimal string so that no JSON reader turns it into a float.
// Exactly one text form per amount is accepted: digits only, no leading zero.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"

namespace zav::payments {

using u128 = unsigned __int128;

enum class AmountErrorKind : uint8_t {
  InvalidText,  // "amount `{input}` is not an atomic-unit string: {reason}"
  Overflow,     // "amount arithmetic overflowed"
};

struct AmountError {
  AmountErrorKind kind{};
  std::string input;        // InvalidText: the whole rejected text
  std::string_view reason;  // InvalidText: one of the reasons below

  static constexpr std::string_view kEmpty = "empty";
  static constexpr std::string_view kNonDigit = "non-digit character";
  static constexpr std::string_view kLeadingZero = "leading zero";
  static constexpr std::string_view kExceedsU128 = "exceeds u128";

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const AmountError&, const AmountError&) = default;
};

// Immutable value type.
class AtomicAmount {
 public:
  constexpr AtomicAmount() = default;
  constexpr explicit AtomicAmount(u128 v) : v_(v) {}

  [[nodiscard]] static base::Result<AtomicAmount, AmountError> parse(std::string_view text);
  // Digits only, no leading zeros; zero is "0".
  [[nodiscard]] std::string to_canonical_string() const;
  [[nodiscard]] std::string to_string() const { return to_canonical_string(); }

  [[nodiscard]] constexpr u128 value() const { return v_; }

  [[nodiscard]] base::Result<AtomicAmount, AmountError> checked_add(AtomicAmount o) const;
  [[nodiscard]] base::Result<AtomicAmount, AmountError> checked_sub(AtomicAmount o) const;

  friend constexpr auto operator<=>(const AtomicAmount&, const AtomicAmount&) = default;

 private:
  u128 v_ = 0;
};

// The decimal digits of any u128.
[[nodiscard]] std::string u128_to_string(u128 v);

}  // namespace zav::payments

namespace zav::base::json {

// A JSON string holding the canonical text; anything else is refused, a bad
// text with the AmountError's own text.
template <>
struct Codec<payments::AtomicAmount> {
  static Result<void, JsonError> read(Reader& r, payments::AtomicAmount& out);
  static void write(Writer& w, const payments::AtomicAmount& v);
};

}  // namespace zav::base::json
