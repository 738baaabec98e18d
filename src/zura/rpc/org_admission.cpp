#include "zura/rpc/org_admission.h"

#include <span>

#include "zura/org/authority.h"
#include "zura/rpc/registered_service.h"

namespace zav::zura {

CoarseAdmissionReason coarse_reason(AdmissionDenied kind) { return org::coarse(kind); }

bool InstalledAuthorityAdmission::provider_standing_holds(
    const std::shared_ptr<const org::NodeAuthority>& authority,
    const std::shared_ptr<const org::OrgRevocationState>& floors, const EntityId& provider, uint64_t now) {
  if (auto s = standing_.load();
      s && s->authority == authority && s->floors == floors && s->provider == provider && s->from <= now &&
      now < s->until) {
    return true;
  }
  const auto& config = authority->config();
  if (!config.self_verify_at(provider, *floors, now)) return false;
  // What `self_verify_at` checks of the clock: the window widened by the
  // skew, saturating.
  const auto& cert = config.owner_cert;
  const uint64_t skew = config.verification_skew_secs;
  auto s = std::make_shared<VerifiedStanding>();
  s->authority = authority;
  s->floors = floors;
  s->provider = provider;
  s->from = cert.not_before > skew ? cert.not_before - skew : 0;
  s->until = cert.not_after > UINT64_MAX - skew ? UINT64_MAX : cert.not_after + skew;
  standing_.store(std::move(s));
  return true;
}

base::Result<AdmittedCaller, AdmissionRefusal> InstalledAuthorityAdmission::admit(const ProtectedAdmission& request) {
  const auto refuse = [this](AdmissionDenied kind, bool limited = false) {
    if (limited) {
      counts_->throttled.fetch_add(1, std::memory_order_relaxed);
    } else {
      counts_->denied[static_cast<size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
    }
    return base::fail(AdmissionRefusal{kind, limited});
  };
  auto authority = installed_ ? installed_() : nullptr;
  if (!authority || !request.service) return refuse(AdmissionDenied::ProviderAuthorityUnavailable);
  // An exhausted store can no longer say whether a floor rose.
  auto versioned = authority->revocation_store()->versioned_snapshot();
  if (!versioned || authority->revocation_store()->is_poisoned()) {
    return refuse(AdmissionDenied::ProviderAuthorityUnavailable);
  }
  const auto& floors = *versioned->second;
  const auto& config = authority->config();
  if (!provider_standing_holds(authority, versioned->second, request.provider, request.wall_ns / 1'000'000'000)) {
    return refuse(AdmissionDenied::ProviderAuthorityUnavailable);
  }
  if (!limiter_->may_attempt(request.sender_node_id, request.mono)) {
    return refuse(AdmissionDenied::ProviderAuthorityUnavailable, true);
  }

  org::AdmissionContext ctx;
  ctx.provider_org = config.owner_org;
  ctx.capability = request.capability;
  ctx.request_digest = request.request_digest;
  ctx.call_id = request.call_id;
  ctx.skew = config.verification_skew_secs;
  ctx.caller = request.direct_caller;
  ctx.provider = request.provider;
  ctx.revocation = &floors;
  ctx.mode = static_cast<uint8_t>(request.service->admission_mode);
  ctx.unary = request.unary;

  std::vector<std::span<const uint8_t>> headers;
  headers.reserve(request.proofs.size());
  for (const auto& p : request.proofs) headers.push_back(p.span());

  const std::function<bool()> still_current = [&] {
    if (installed_() != authority) return false;
    return !request.export_is_current || request.export_is_current();
  };
  const auto& policy = request.service->provider_policy;
  const std::function<bool(const org::OrgCallProof&)> provider_policy = [&](const org::OrgCallProof& proof) {
    return !policy || (*policy)(proof);
  };
  const org::ClockSample clock{request.wall_ns, request.mono};
  auto result = org::verify_org_admission(ctx, headers, *replay_, clock, still_current, provider_policy);
  if (auto* admitted = std::get_if<AdmittedCaller>(&result)) {
    counts_->admitted.fetch_add(1, std::memory_order_relaxed);
    return *admitted;
  }
  const auto denied = std::get<AdmissionDenied>(result);
  // A change of authority mid-check is the provider's doing, not the caller's.
  if (denied != AdmissionDenied::AuthorityChanged) limiter_->on_failure(request.sender_node_id, request.mono);
  return refuse(denied);
}

}  // namespace zav::zura
