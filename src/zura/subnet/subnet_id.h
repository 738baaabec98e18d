// SubnetId: a subnet of the mesh hierarchy, a u32 of up to four one-byte
// levels, level 1 in the most significant byte. A zero level is absent
// unless a deeper level is set; the value 0 is the global subnet.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <variant>

#include "base/error.h"

namespace zav::zura {

struct SubnetLevelOutOfRange {
  uint8_t got = 0;
  friend bool operator==(const SubnetLevelOutOfRange&, const SubnetLevelOutOfRange&) = default;
};
struct SubnetLevelValueReserved {
  friend bool operator==(const SubnetLevelValueReserved&, const SubnetLevelValueReserved&) = default;
};
struct SubnetTooManyLevels {
  size_t got = 0;
  uint8_t max = 0;
  friend bool operator==(const SubnetTooManyLevels&, const SubnetTooManyLevels&) = default;
};
struct SubnetParseFailed {
  std::string input;
  std::string reason;
  friend bool operator==(const SubnetParseFailed&, const SubnetParseFailed&) = default;
};

// Rule and policy building errors. Debug form only: front ends word their
// own messages.
struct SubnetError {
  std::variant<SubnetLevelOutOfRange, SubnetLevelValueReserved, SubnetTooManyLevels,
               SubnetParseFailed>
      v;
  // "LevelOutOfRange { got: 4 }" and the like.
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const SubnetError&, const SubnetError&) = default;
};

// Immutable value type; ordered as the integer.
class SubnetId {
 public:
  static constexpr size_t kMaxLevels = 4;

  constexpr SubnetId() = default;
  constexpr explicit SubnetId(uint32_t raw) noexcept : raw_(raw) {}
  static constexpr SubnetId global() noexcept { return SubnetId(0); }

  // More than four levels is TooManyLevels { got, max: 4 }.
  [[nodiscard]] static base::Result<SubnetId, SubnetError> from_levels(
      std::span<const uint8_t> levels);

  [[nodiscard]] constexpr uint32_t raw() const noexcept { return raw_; }
  [[nodiscard]] constexpr bool is_global() const noexcept { return raw_ == 0; }
  // Decided by the deepest non-zero byte.
  [[nodiscard]] constexpr uint8_t depth() const noexcept {
    if (raw_ & 0x000000FFu) return 4;
    if (raw_ & 0x0000FF00u) return 3;
    if (raw_ & 0x00FF0000u) return 2;
    return raw_ ? 1 : 0;
  }
  // Level 1..4; 0 for an absent level.
  [[nodiscard]] constexpr uint8_t level(unsigned i) const noexcept {
    return static_cast<uint8_t>(raw_ >> (8 * (4 - i)));
  }
  [[nodiscard]] constexpr SubnetId parent() const noexcept {
    if (raw_ & 0x000000FFu) return SubnetId(raw_ & 0xFFFFFF00u);
    if (raw_ & 0x0000FF00u) return SubnetId(raw_ & 0xFFFF0000u);
    if (raw_ & 0x00FF0000u) return SubnetId(raw_ & 0xFF000000u);
    return global();
  }
  // The mask of the first `depth` levels; 0 for depth 0.
  [[nodiscard]] static constexpr uint32_t mask_of_depth(unsigned depth) noexcept {
    return depth == 0 ? 0 : depth >= 4 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> (8 * depth));
  }
  [[nodiscard]] constexpr uint32_t prefix_mask() const noexcept { return mask_of_depth(depth()); }

  // Whether `a` lies in the subtree rooted at `s` (s itself included).
  [[nodiscard]] static constexpr bool is_within(SubnetId a, SubnetId s) noexcept {
    return s.is_global() || ((a.raw_ ^ s.raw_) & s.prefix_mask()) == 0;
  }
  [[nodiscard]] static SubnetId common_ancestor(SubnetId a, SubnetId b) noexcept;

  // "global", or the levels 1..depth in decimal joined by ".".
  [[nodiscard]] std::string to_string() const;
  // "SubnetId(<decimal>)".
  [[nodiscard]] std::string debug_string() const;

  friend constexpr auto operator<=>(SubnetId, SubnetId) = default;
  friend std::ostream& operator<<(std::ostream& os, SubnetId id) { return os << id.to_string(); }
  template <class H>
  friend H AbslHashValue(H h, SubnetId id) {
    return H::combine(std::move(h), id.raw_);
  }

 private:
  uint32_t raw_ = 0;
};

}  // namespace zav::zura

template <>
struct std::hash<zav::zura::SubnetId> {
  size_t operator()(zav::zura::SubnetId id) const noexcept { return std::hash<uint32_t>{}(id.raw()); }
};
