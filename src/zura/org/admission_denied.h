// Why an org admission was refused, and the one coarse byte a refused
// caller receives. Small on purpose: the RPC serve path names these too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zav::zura::org {

enum class CoarseAdmissionReason : uint8_t { Denied = 0, NotSupported = 1, Unavailable = 2 };

enum class AdmissionDenied : uint8_t {
  NotOrgProtected,
  MissingHeader,
  MultipleHeaders,
  MalformedProof,
  StreamingUnsupported,
  MemberBindingMismatch,
  ActingOrgMismatch,
  UnexpectedCapabilityGrant,
  MissingCapabilityGrant,
  ForeignIssuer,
  GranteeMismatch,
  InsufficientRights,
  CapabilityMismatch,
  TargetNotCovered,
  DispatcherGrantScope,
  DispatcherGrantInvalid,
  MembershipInvalid,
  MembershipRevoked,
  CapabilityGrantInvalid,
  ProofExpired,
  BindingInvalid,
  ProviderAuthorityUnavailable,
  AuthorityChanged,
  Replay,
  CallIdCollision,
  ReplayCapacity,
  PerCallerReplayCapacity,
  PerOrganizationReplayCapacity,
  ExternalPoolReplayCapacity,
  ProviderPolicyRejected,
};
inline constexpr size_t kAdmissionDeniedCount = 30;

[[nodiscard]] CoarseAdmissionReason coarse(AdmissionDenied d) noexcept;
[[nodiscard]] std::string_view debug_name(AdmissionDenied d) noexcept;
[[nodiscard]] std::string_view debug_name(CoarseAdmissionReason c) noexcept;

}  // namespace zav::zura::org
