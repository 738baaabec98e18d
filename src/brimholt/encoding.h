// Encoding: how the chunks of chunked content are stored. `Replicated`
// stores each chunk verbatim; `ReedSolomon { k, m }` adds m parity chunks to
// every stripe of k data chunks.
//
// Immutable value type.
#pragma once

#include <cstdint>
#include <string>

namespace zav::brimholt {

struct Encoding {
  enum class Kind : uint8_t { Replicated = 0, ReedSolomon = 1 };

  Kind kind = Kind::Replicated;
  // ReedSolomon only; both 0 for Replicated, so equality is field-wise.
  uint8_t k = 0;
  uint8_t m = 0;

  static constexpr Encoding replicated() { return {}; }
  static constexpr Encoding reed_solomon(uint8_t k, uint8_t m) { return {Kind::ReedSolomon, k, m}; }
  [[nodiscard]] constexpr bool is_replicated() const { return kind == Kind::Replicated; }

  // "Replicated" or "ReedSolomon { k: 10, m: 4 }".
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const Encoding&, const Encoding&) = default;
};

}  // namespace zav::brimholt
