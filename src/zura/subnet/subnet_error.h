// Subnet refusals. Authorization failures (codes 0..22) and local
// provisioning failures (23..33) share one code table; both display as
// "subnet:" + the kind text, and the kind text alone is the machine-readable
// kind the fronts expose.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace zav::zura {

enum class SubnetAuthErrorKind : uint8_t {
  UnknownAuthority = 0,
  WrongSubject = 1,
  WrongAuthority = 2,
  WrongTopologyEpoch = 3,
  ScopeNotAncestor = 4,
  InvalidRights = 5,
  Expired = 6,
  NotYetValid = 7,
  LifetimeTooWide = 8,
  Revoked = 9,
  IssuerNotAuthorized = 10,
  IssuerAttenuationBroadened = 11,
  RightNotGranted = 12,
  WrongSession = 13,
  WrongVerifier = 14,
  WrongChallenge = 15,
  IdentityPinConflict = 16,
  TooManyGatewayContexts = 17,
  MixedGatewayEpochs = 18,
  InvalidSignature = 19,
  InvalidFormat = 20,
  InvalidValidityWindow = 21,
  ClockSkewTooLarge = 22,
};

enum class SubnetProvisionErrorKind : uint8_t {
  // 0..22: the SubnetAuthErrorKind of the same code.
  EmptyExportName = 23,
  DuplicateExportName = 24,
  UnknownExportName = 25,
  EmptyAuthorityRoots = 26,
  DuplicateAuthorityRoot = 27,
  DuplicateAuthority = 28,
  ZeroGrantLifetime = 29,
  InvalidIdHex = 30,
  PathTooDeep = 31,
  InvalidPathLevel = 32,
  InvalidAccess = 33,
};

inline constexpr uint8_t kSubnetAuthErrorCodeCount = 23;
inline constexpr uint8_t kSubnetProvisionErrorCodeCount = 34;

// The kind text of a code; empty for a code outside 0..33.
[[nodiscard]] std::string_view subnet_error_kind_text(uint8_t code) noexcept;

struct SubnetAuthError {
  SubnetAuthErrorKind kind{};

  [[nodiscard]] constexpr uint8_t code() const noexcept { return static_cast<uint8_t>(kind); }
  [[nodiscard]] std::string_view kind_text() const noexcept { return subnet_error_kind_text(code()); }
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const SubnetAuthError&, const SubnetAuthError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const SubnetAuthError& e) {
    return os << e.to_string();
  }
};

class SubnetProvisionError {
 public:
  constexpr SubnetProvisionError(SubnetProvisionErrorKind kind) noexcept  // NOLINT: a kind is an error
      : code_(static_cast<uint8_t>(kind)) {}
  constexpr SubnetProvisionError(SubnetAuthError e) noexcept  // NOLINT: every auth kind is one
      : code_(e.code()) {}

  [[nodiscard]] constexpr uint8_t code() const noexcept { return code_; }
  [[nodiscard]] std::string_view kind_text() const noexcept { return subnet_error_kind_text(code_); }
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const SubnetProvisionError&, const SubnetProvisionError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const SubnetProvisionError& e) {
    return os << e.to_string();
  }

 private:
  uint8_t code_;
};

}  // namespace zav::zura
