// The error of every certificate, grant and revocation-bundle check of the
// org layer, each variant with its fixed text.
#pragma once

#include <cstdint>
#include <string_view>

namespace zav::zura::org {

enum class OrgError : uint8_t {
  InvalidWireFormat,
  InvalidOrgPublicKey,
  InvalidSignature,
  CertTtlZero,
  CertWindowTooLong,
  CertWindowReversed,
  SkewTooLarge,
  CertNotYetValid,
  CertExpired,
  RevocationBundleTooLarge,
  RevocationBundleUnordered,
  GrantIdZero,
  GrantDiscoverBindingMismatch,
  GrantUnknownRights,
  GrantRightsEmpty,
  GrantAnyNodeForeignOrg,
};

[[nodiscard]] std::string_view to_string(OrgError e) noexcept;
[[nodiscard]] std::string_view debug_name(OrgError e) noexcept;

inline constexpr uint64_t kMaxOrgCertTtlSecs = 63'072'000;   // 730 days
inline constexpr uint64_t kMaxGrantTtlSecs = 2'592'000;      // 30 days
inline constexpr uint64_t kMaxTokenClockSkewSecs = 300;

// The validity rule every certificate and grant shares, after their own
// structure and signature checks: not_before - skew <= now < not_after + skew,
// both bounds saturating.
[[nodiscard]] constexpr bool window_admits(uint64_t not_before, uint64_t not_after, uint64_t now,
                                           uint64_t skew, OrgError& why) noexcept {
  const uint64_t lo = not_before > skew ? not_before - skew : 0;
  const uint64_t hi = not_after > UINT64_MAX - skew ? UINT64_MAX : not_after + skew;
  if (now < lo) {
    why = OrgError::CertNotYetValid;
    return false;
  }
  if (now >= hi) {
    why = OrgError::CertExpired;
    return false;
  }
  return true;
}

}  // namespace zav::zura::org
