#include "zura/org/admission.h"

#include <array>
#include <limits>

#include "base/blake3.h"

namespace zav::zura::org {

namespace {

struct DeniedRow {
  std::string_view name;
  CoarseAdmissionReason coarse;
};

using CR = CoarseAdmissionReason;
constexpr std::array<DeniedRow, kAdmissionDeniedCount> kDeniedRows = {{
    {"NotOrgProtected", CR::Denied},
    {"MissingHeader", CR::Denied},
    {"MultipleHeaders", CR::Denied},
    {"MalformedProof", CR::Denied},
    {"StreamingUnsupported", CR::NotSupported},
    {"MemberBindingMismatch", CR::Denied},
    {"ActingOrgMismatch", CR::Denied},
    {"UnexpectedCapabilityGrant", CR::Denied},
    {"MissingCapabilityGrant", CR::Denied},
    {"ForeignIssuer", CR::Denied},
    {"GranteeMismatch", CR::Denied},
    {"InsufficientRights", CR::Denied},
    {"CapabilityMismatch", CR::Denied},
    {"TargetNotCovered", CR::Denied},
    {"DispatcherGrantScope", CR::Denied},
    {"DispatcherGrantInvalid", CR::Denied},
    {"MembershipInvalid", CR::Denied},
    {"MembershipRevoked", CR::Denied},
    {"CapabilityGrantInvalid", CR::Denied},
    {"ProofExpired", CR::Denied},
    {"BindingInvalid", CR::Denied},
    {"ProviderAuthorityUnavailable", CR::Unavailable},
    {"AuthorityChanged", CR::Unavailable},
    {"Replay", CR::Denied},
    {"CallIdCollision", CR::Denied},
    {"ReplayCapacity", CR::Unavailable},
    {"PerCallerReplayCapacity", CR::Unavailable},
    {"PerOrganizationReplayCapacity", CR::Unavailable},
    {"ExternalPoolReplayCapacity", CR::Unavailable},
    {"ProviderPolicyRejected", CR::Denied},
}};

constexpr uint64_t kNanos = 1'000'000'000;
constexpr uint64_t kMaxProofAheadNs = 30 * kNanos;
constexpr uint64_t kReplayRetentionNs = 300 * kNanos;

uint64_t sat_add(uint64_t a, uint64_t b) noexcept {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
uint64_t sat_mul(uint64_t a, uint64_t b) noexcept {
  return b != 0 && a > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max() : a * b;
}

}  // namespace

CoarseAdmissionReason coarse(AdmissionDenied d) noexcept { return kDeniedRows[static_cast<size_t>(d)].coarse; }

std::string_view debug_name(AdmissionDenied d) noexcept { return kDeniedRows[static_cast<size_t>(d)].name; }

std::string_view debug_name(CoarseAdmissionReason c) noexcept {
  switch (c) {
    case CR::Denied: return "Denied";
    case CR::NotSupported: return "NotSupported";
    case CR::Unavailable: return "Unavailable";
  }
  return "Denied";
}

AdmissionResult verify_org_admission(const AdmissionContext& ctx, std::span<const std::span<const uint8_t>> headers,
                                     AdmissionReplayGuard& replay, const ClockSample& clock,
                                     const std::function<bool()>& authority_still_current,
                                     const std::function<bool(const OrgCallProof&)>& provider_policy) {
  using D = AdmissionDenied;
  const auto mode = static_cast<AdmissionMode>(ctx.mode);
  if (mode != AdmissionMode::SameOrg && mode != AdmissionMode::Granted) return D::NotOrgProtected;
  if (headers.empty()) return D::MissingHeader;
  if (headers.size() > 1) return D::MultipleHeaders;
  if (headers[0].size() > kMaxOrgProofLen) return D::MalformedProof;
  const auto decoded = OrgCallProof::decode(headers[0]);
  if (!decoded) return D::MalformedProof;
  const OrgCallProof& proof = *decoded;
  if (!ctx.unary) return D::StreamingUnsupported;

  const OrgMembershipCert& cert = proof.membership;
  const OrgDispatcherGrant& dispatcher = proof.dispatcher_grant;
  if (cert.member != ctx.caller) return D::MemberBindingMismatch;
  if (cert.org_id != dispatcher.org_id) return D::ActingOrgMismatch;
  if (mode == AdmissionMode::SameOrg) {
    if (cert.org_id != ctx.provider_org) return D::GranteeMismatch;
    if (proof.capability_grant) return D::UnexpectedCapabilityGrant;
  } else {
    if (!proof.capability_grant) return D::MissingCapabilityGrant;
    const OrgCapabilityGrant& g = *proof.capability_grant;
    if (g.issuer_org != ctx.provider_org) return D::ForeignIssuer;
    if (g.grantee_org != cert.org_id) return D::GranteeMismatch;
    if ((g.rights & kRightInvoke) == 0) return D::InsufficientRights;
    if (g.capability != ctx.capability) return D::CapabilityMismatch;
    if (const auto* n = std::get_if<GrantTargetNode>(&g.target)) {
      if (n->node != ctx.provider) return D::TargetNotCovered;
    } else if (std::get<GrantTargetAnyNodeOwnedBy>(g.target).org != ctx.provider_org) {
      return D::TargetNotCovered;
    }
  }
  if (dispatcher.dispatcher != ctx.caller) return D::DispatcherGrantScope;
  if (const auto* c = std::get_if<DispatcherScopeCapability>(&dispatcher.scope); c && c->capability != ctx.capability)
    return D::DispatcherGrantScope;

  const uint64_t now = clock.wall_ns / kNanos;
  if (!cert.is_valid_at_with_skew(now, ctx.skew)) return D::MembershipInvalid;
  if (ctx.revocation->floor_for(cert.org_id, cert.member) > cert.member_generation) return D::MembershipRevoked;
  if (!dispatcher.is_valid_at_with_skew(now, ctx.skew)) return D::DispatcherGrantInvalid;
  if (proof.capability_grant && !proof.capability_grant->is_valid_at_with_skew(now, ctx.skew))
    return D::CapabilityGrantInvalid;

  const uint64_t skew_ns = sat_mul(ctx.skew, kNanos);
  if (ctx.skew > kMaxTokenClockSkewSecs || clock.wall_ns >= sat_add(proof.deadline_ns, skew_ns) ||
      proof.deadline_ns > sat_add(sat_add(clock.wall_ns, kMaxProofAheadNs), skew_ns))
    return D::ProofExpired;

  const CallBinding binding =
      proof.binding_for_verify(ctx.provider_org, ctx.provider, ctx.call_id, ctx.capability, ctx.request_digest);
  if (!binding.verify(proof.signature)) return D::BindingInvalid;
  if (!authority_still_current()) return D::AuthorityChanged;

  const Bytes32 replay_key = base::blake3_hash(proof.signature);
  switch (replay.admit(ctx.caller, cert.org_id, ctx.provider_org, ctx.call_id, replay_key,
                       clock.monotonic_deadline_for(sat_add(proof.deadline_ns, kReplayRetentionNs)), clock.monotonic)) {
    case ReplayOutcome::Admitted: break;
    case ReplayOutcome::Replay: return D::Replay;
    case ReplayOutcome::CallIdCollision: return D::CallIdCollision;
    case ReplayOutcome::ReplayCapacity: return D::ReplayCapacity;
    case ReplayOutcome::PerCallerReplayCapacity: return D::PerCallerReplayCapacity;
    case ReplayOutcome::PerOrganizationReplayCapacity: return D::PerOrganizationReplayCapacity;
    case ReplayOutcome::ExternalPoolReplayCapacity: return D::ExternalPoolReplayCapacity;
  }
  if (!provider_policy(proof)) return D::ProviderPolicyRejected;
  return AdmittedCaller{cert.member, cert.org_id, ctx.provider_org, ctx.provider, ctx.capability};
}

}  // namespace zav::zura::org
