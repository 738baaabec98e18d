#include "sdk/enroll/operator.h"

#include "base/random.h"
#include "base/saturating.h"

namespace zav::sdk::enroll {
namespace {

template <class M>
void prune_expired(M& map, uint64_t now) {
  absl::erase_if(map, [now](const auto& kv) {
    if constexpr (std::is_same_v<std::decay_t<decltype(kv.second)>, uint64_t>) {
      return kv.second <= now;
    } else {
      return kv.second.expires_at <= now;
    }
  });
}

OperatorError registry_error(const trust::DeviceRegistryError& e) {
  return {OperatorErrorKind::Registry, {}, e.to_string()};
}
OperatorError revocation_error(const trust::RevocationStoreError& e) {
  return {OperatorErrorKind::Revocation, {}, e.to_string()};
}

}  // namespace

std::string OperatorError::to_string() const {
  switch (kind) {
    case OperatorErrorKind::NoMatchingInvite: return "no outstanding invite matches this request";
    case OperatorErrorKind::EnrollmentDenied: return "enrollment denied by the operator";
    case OperatorErrorKind::ZeroFloor:
      return "revocation floor generation must be >= 1 (0 leaves the device fully authorized)";
    case OperatorErrorKind::Rejected: return enrollment.to_string();
    case OperatorErrorKind::Registry:
    case OperatorErrorKind::Revocation: return detail;
  }
  return {};
}

uint16_t OperatorError::code() const {
  switch (kind) {
    case OperatorErrorKind::NoMatchingInvite: return 2;
    case OperatorErrorKind::EnrollmentDenied: return 7;
    case OperatorErrorKind::ZeroFloor:
    case OperatorErrorKind::Registry:
    case OperatorErrorKind::Revocation: return 6;
    case OperatorErrorKind::Rejected: break;
  }
  switch (enrollment.kind) {
    case EnrollmentErrorKind::MalformedInvite:
    case EnrollmentErrorKind::MalformedRequest: return 1;
    case EnrollmentErrorKind::InviteExpired: return 3;
    case EnrollmentErrorKind::BadSignature:
    case EnrollmentErrorKind::WrongNonce:
    case EnrollmentErrorKind::WrongRoot:
    case EnrollmentErrorKind::StaleRenewal: return 4;
    case EnrollmentErrorKind::InviteUsed: return 5;
    case EnrollmentErrorKind::LedgerSaturated:
    case EnrollmentErrorKind::Token: return 6;
    case EnrollmentErrorKind::NotRenewable: return 8;
  }
  return 6;
}

OperatorEnrollment::OperatorEnrollment(Identity root, std::filesystem::path registry_path,
                                       std::filesystem::path revocation_path, std::shared_ptr<const base::Clock> clock)
    : registry_path_(std::move(registry_path)),
      revocation_path_(std::move(revocation_path)),
      root_(std::move(root)),
      clock_(std::move(clock)) {}

uint64_t OperatorEnrollment::now() const {
  return (clock_ ? clock_->wall_ns() : base::wall_now_ns()) / 1'000'000'000;
}

InviteToken OperatorEnrollment::invite(std::string rendezvous, uint64_t ttl_seconds) {
  InviteToken t;
  t.root = root_.entity_id();
  if (!base::try_random_bytes(t.nonce)) {
    base::fatal("InviteToken::mint getrandom failure (OsError); aborting to avoid a predictable invite nonce");
  }
  t.expires_at = base::saturating_add(now(), ttl_seconds);
  t.rendezvous = std::move(rendezvous);
  std::lock_guard lk(outstanding_mu_);
  outstanding_.insert_or_assign(t.nonce, t);
  return t;
}

std::vector<InviteToken> OperatorEnrollment::pending_invites(uint64_t now) {
  std::lock_guard lk(outstanding_mu_);
  prune_expired(outstanding_, now);
  std::vector<InviteToken> out;
  out.reserve(outstanding_.size());
  for (const auto& [nonce, t] : outstanding_) out.push_back(t);
  return out;
}

base::Result<void, OperatorError> OperatorEnrollment::refuse_revoked(const zura::EntityId& device) const {
  auto reg = trust::DeviceRegistry::load(registry_path_);
  if (!reg) return base::fail(registry_error(reg.error()));
  auto it = reg->devices.find(device);
  if (it != reg->devices.end() && it->second.revoked_at) return base::fail(OperatorError::of(OperatorErrorKind::EnrollmentDenied));
  auto store = trust::RevocationStore::load(revocation_path_);
  if (!store) return base::fail(revocation_error(store.error()));
  auto f = store->floors.find(device);
  if (f != store->floors.end() && f->second > 0) return base::fail(OperatorError::of(OperatorErrorKind::EnrollmentDenied));
  return {};
}

base::Result<Enrollment, OperatorError> OperatorEnrollment::approve_at(const JoinRequest& request, uint64_t now,
                                                                       uint64_t grant_ttl_seconds, uint8_t max_depth) {
  InviteToken invite;
  {
    std::lock_guard lk(outstanding_mu_);
    prune_expired(outstanding_, now);
    auto it = outstanding_.find(request.nonce);
    if (it == outstanding_.end()) return base::fail(OperatorError::of(OperatorErrorKind::NoMatchingInvite));
    invite = it->second;
  }
  if (request.root != root_.entity_id()) {
    return base::fail(OperatorError::rejected(EnrollmentError::of(EnrollmentErrorKind::WrongRoot)));
  }
  if (auto ok = request.verify_self_signature(); !ok) return base::fail(OperatorError::rejected(ok.error()));
  if (auto ok = refuse_revoked(request.device); !ok) return base::fail(std::move(ok.error()));
  {
    std::lock_guard lk(ledger_mu_);
    prune_expired(ledger_, now);
    if (ledger_.contains(request.nonce)) {
      return base::fail(OperatorError::rejected(EnrollmentError::of(EnrollmentErrorKind::InviteUsed)));
    }
    if (ledger_.size() >= kMaxLedgerEntries) {
      return base::fail(OperatorError::rejected(EnrollmentError::of(EnrollmentErrorKind::LedgerSaturated)));
    }
    ledger_.emplace(request.nonce, invite.expires_at);
  }
  // From here on the invite counts as spent.
  auto chain = DelegationChain::derive_device(root_, request.device, grant_ttl_seconds, max_depth);
  if (!chain) {
    return base::fail(OperatorError::rejected(EnrollmentError{EnrollmentErrorKind::Token, {}, chain.error()}));
  }
  auto record = carry_forward_revocation({std::nullopt, request.name, request.tags, request.device, now});
  base::Result<void, OperatorError> stored;
  if (!record) {
    stored = base::fail(std::move(record.error()));
  } else if (auto r = trust::DeviceRegistry::record(registry_path_, std::move(*record)); !r) {
    stored = base::fail(registry_error(r.error()));
  }
  if (!stored) {
    std::lock_guard lk(ledger_mu_);
    ledger_.erase(request.nonce);  // a storage failure leaves the invite redeemable
    return base::fail(std::move(stored.error()));
  }
  {
    std::lock_guard lk(outstanding_mu_);
    outstanding_.erase(request.nonce);
  }
  return Enrollment{std::move(*chain), request.name, request.tags, request.device};
}

std::vector<uint8_t> OperatorEnrollment::handle_join_request(std::span<const uint8_t> bytes, uint64_t grant_ttl_seconds,
                                                             uint8_t max_depth) {
  auto request = JoinRequest::from_bytes(bytes);
  if (!request) return JoinOutcome::reject(1, request.error().to_string()).to_bytes();
  auto approved = approve_at(*request, now(), grant_ttl_seconds, max_depth);
  if (!approved) return JoinOutcome::reject(approved.error().code(), approved.error().to_string()).to_bytes();
  return JoinOutcome::admit(approved->chain.to_bytes()).to_bytes();
}

base::Result<trust::DeviceRecord, OperatorError> OperatorEnrollment::carry_forward_revocation(
    trust::DeviceRecord record) const {
  auto reg = trust::DeviceRegistry::load(registry_path_);
  if (!reg) return base::fail(registry_error(reg.error()));
  auto it = reg->devices.find(record.device);
  if (it != reg->devices.end() && it->second.revoked_at) {
    record.revoked_at = it->second.revoked_at;
    return record;
  }
  auto store = trust::RevocationStore::load(revocation_path_);
  if (!store) return base::fail(revocation_error(store.error()));
  auto f = store->floors.find(record.device);
  if (f != store->floors.end() && f->second != 0) record.revoked_at = record.enrolled_at;
  return record;
}

base::Result<void, OperatorError> OperatorEnrollment::revoke(const zura::EntityId& device, uint64_t now) {
  if (auto r = trust::RevocationStore::revoke_below(revocation_path_, device, 1); !r) {
    return base::fail(revocation_error(r.error()));
  }
  if (auto r = trust::DeviceRegistry::mark_revoked(registry_path_, device, now); !r) {
    return base::fail(registry_error(r.error()));
  }
  return {};
}

base::Result<bool, OperatorError> OperatorEnrollment::forget(const zura::EntityId& device) {
  auto r = trust::DeviceRegistry::forget(registry_path_, device);
  if (!r) return base::fail(registry_error(r.error()));
  return *r;
}

}  // namespace zav::sdk::enroll
