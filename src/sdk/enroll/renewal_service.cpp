#include "sdk/enroll/renewal_service.h"

#include "base/saturating.h"

namespace zav::sdk::enroll {
namespace {

base::Result<DelegationChain, OperatorError> renew_checked(const OperatorEnrollment& op, std::span<const uint8_t> bytes,
                                                           uint64_t grant_ttl_seconds, uint8_t max_depth) {
  const auto refuse = [](EnrollmentErrorKind k) { return base::fail(OperatorError::rejected(EnrollmentError::of(k))); };
  auto request = RenewalRequest::from_bytes(bytes);
  if (!request) return base::fail(OperatorError::rejected(request.error()));
  zura::RevocationRegistry registry;
  auto store = trust::RevocationStore::load(op.revocation_path());
  if (!store) return base::fail(OperatorError{OperatorErrorKind::Revocation, {}, store.error().to_string()});
  store->apply_to(registry);
  auto devices = trust::DeviceRegistry::load(op.registry_path());
  if (!devices) return base::fail(OperatorError{OperatorErrorKind::Registry, {}, devices.error().to_string()});
  auto known = devices->devices.find(request->device);
  if (known == devices->devices.end()) return refuse(EnrollmentErrorKind::NotRenewable);
  const std::string name = known->second.name;
  const std::vector<std::string> tags = known->second.tags;
  if (request->root != op.root().entity_id()) return refuse(EnrollmentErrorKind::WrongRoot);
  const auto challenge = renewal_challenge(request->device, request->chain, request->root, request->issued_at);
  if (!verify_device_signature(request->device, challenge, request->signature)) {
    return refuse(EnrollmentErrorKind::BadSignature);
  }
  const uint64_t now = op.now();
  if (base::saturating_add(request->issued_at, kRenewalMaxAgeSecs) < now ||
      request->issued_at > base::saturating_add(now, kRenewalMaxAheadSecs)) {
    return refuse(EnrollmentErrorKind::StaleRenewal);
  }
  if (registry.floor(request->device) > 0) return refuse(EnrollmentErrorKind::NotRenewable);
  auto chain = DelegationChain::from_bytes(request->chain);
  if (!chain) return base::fail(OperatorError::rejected(EnrollmentError::malformed_request("chain")));
  if (chain->tokens().size() != 1) return refuse(EnrollmentErrorKind::NotRenewable);
  if (!DelegationChain::verify(*chain, request->device, op.root().entity_id(), registry, 0)) {
    return refuse(EnrollmentErrorKind::NotRenewable);
  }
  auto fresh = DelegationChain::derive_device(op.root(), request->device, grant_ttl_seconds, max_depth);
  if (!fresh) return base::fail(OperatorError::rejected(EnrollmentError{EnrollmentErrorKind::Token, {}, fresh.error()}));
  auto record = op.carry_forward_revocation({std::nullopt, name, tags, request->device, op.now()});
  if (!record) return base::fail(std::move(record.error()));
  if (auto r = trust::DeviceRegistry::record(op.registry_path(), std::move(*record)); !r) {
    return base::fail(OperatorError{OperatorErrorKind::Registry, {}, r.error().to_string()});
  }
  return std::move(*fresh);
}

}  // namespace

std::vector<uint8_t> handle_renewal_request(const OperatorEnrollment& op, std::span<const uint8_t> request,
                                            uint64_t grant_ttl_seconds, uint8_t max_depth) {
  auto chain = renew_checked(op, request, grant_ttl_seconds, max_depth);
  if (!chain) return JoinOutcome::reject(chain.error().code(), chain.error().to_string()).to_bytes();
  return JoinOutcome::admit(chain->to_bytes()).to_bytes();
}

}  // namespace zav::sdk::enroll
