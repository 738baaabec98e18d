// Admission of one org-protected call: the caller's proof checked against
// the provider's own view of the call, its revocation floors and the replay
// guard. The fine reason of a denial stays on the provider; only its coarse
// reason goes back on the wire.
//
// `verify_org_admission` is a pure check over borrowed inputs apart from the
// replay guard, which serialises itself; many may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <variant>

#include "zura/org/admission_denied.h"
#include "zura/org/admission_replay.h"
#include "zura/org/call_proof.h"
#include "zura/org/revocation.h"

namespace zav::zura::org {

inline constexpr std::string_view kOrgAdmissionHeader = "zav-org-admission";

enum class AdmissionMode : uint8_t { PublicAuthenticated = 0, SameOrg = 1, Granted = 2 };


struct AdmittedCaller {
  EntityId entity;
  OrgId acting_org;
  OrgId provider_org;
  EntityId provider;
  CapabilityAuthorityId capability;
  [[nodiscard]] bool is_same_org() const noexcept { return acting_org == provider_org; }
  friend bool operator==(const AdmittedCaller&, const AdmittedCaller&) = default;
};

struct AdmissionContext {
  OrgId provider_org;
  CapabilityAuthorityId capability;
  Bytes32 request_digest{};
  uint64_t call_id = 0;
  uint64_t skew = 0;
  EntityId caller;
  EntityId provider;
  const OrgRevocationState* revocation = nullptr;  // required
  uint8_t mode = 0;
  bool unary = true;
};

using AdmissionResult = std::variant<AdmittedCaller, AdmissionDenied>;

// Checks in a fixed order; the first failure is the result. A provider
// policy refusal leaves the replay entry in place.
[[nodiscard]] AdmissionResult verify_org_admission(const AdmissionContext& ctx,
                                                   std::span<const std::span<const uint8_t>> headers,
                                                   AdmissionReplayGuard& replay, const ClockSample& clock,
                                                   const std::function<bool()>& authority_still_current,
                                                   const std::function<bool(const OrgCallProof&)>& provider_policy);

}  // namespace zav::zura::org
