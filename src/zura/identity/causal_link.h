// One link of an entity's causal chain: four u64 values, and its 32-byte
// form, the four little-endian in order.
#pragma once

#include <array>
#include <cstdint>

namespace zav::zura {

// Plain value type.
struct CausalLink {
  static constexpr size_t kSize = 32;

  uint64_t origin_hash = 0;
  uint64_t horizon_encoded = 0;
  uint64_t sequence = 0;
  uint64_t parent_hash = 0;

  [[nodiscard]] std::array<uint8_t, kSize> to_bytes() const noexcept;
  friend bool operator==(const CausalLink&, const CausalLink&) = default;
};

}  // namespace zav::zura
