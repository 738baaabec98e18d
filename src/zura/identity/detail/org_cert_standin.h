// Stand-in for the organisation layer's membership certificate: an opaque
// 156-byte value, written as 312 lowercase hex digits.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/hex.h"

namespace zav::zura::detail {

// Immutable value type.
class OrgMembershipCert {
 public:
  static constexpr size_t kSize = 156;

  explicit OrgMembershipCert(std::span<const uint8_t, kSize> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }

  [[nodiscard]] const std::array<uint8_t, kSize>& bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::string to_hex() const { return base::hex::encode(bytes_); }

  friend bool operator==(const OrgMembershipCert&, const OrgMembershipCert&) = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

}  // namespace zav::zura::detail
