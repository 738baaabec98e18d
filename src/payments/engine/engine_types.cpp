#include "payments/engine/engine_types.h"

namespace zav::payments {

std::string RejectReason::to_string() const {
  switch (kind) {
    case Kind::QuoteExpired: return "quote expired";
    case Kind::QuoteFrozen: return "quote is frozen: " + text;
    case Kind::QuoteInvalid: return "quote invalid: " + text;
    case Kind::RequirementsMismatch: return "payload does not accept the quoted requirements";
    case Kind::PayloadReplayed: return "payload already consumed by another quote";
    case Kind::OtherPaymentAttached: return "quote already has a different payment attached";
    case Kind::VerifyRejected: return "facilitator verify rejected: " + text;
    case Kind::SettleFailed: return "facilitator settle failed: " + text;
  }
  return text;
}

PaymentDecision PaymentDecision::served(BillingEvent billing, VerificationTier tier) {
  PaymentDecision d;
  d.kind = Kind::Served;
  d.billing = std::make_shared<const BillingEvent>(std::move(billing));
  d.tier = tier;
  return d;
}

PaymentDecision PaymentDecision::pending_tier(VerificationTier reached, VerificationTier required) {
  PaymentDecision d;
  d.kind = Kind::PendingTier;
  d.tier = reached;
  d.required = required;
  return d;
}

PaymentDecision PaymentDecision::exception_of(ExceptionKind k) {
  PaymentDecision d;
  d.kind = Kind::Exception;
  d.exception = k;
  return d;
}

PaymentDecision PaymentDecision::invalidated(InvalidationReason r) {
  PaymentDecision d;
  d.kind = Kind::Invalidated;
  d.invalidation = r;
  return d;
}

PaymentDecision PaymentDecision::in_progress() {
  PaymentDecision d;
  d.kind = Kind::InProgress;
  return d;
}

PaymentDecision PaymentDecision::rejected(RejectReason r) {
  PaymentDecision d;
  d.kind = Kind::Rejected;
  d.reject = std::move(r);
  return d;
}

PaymentDecision PaymentDecision::failure(const FacilitatorError& e) {
  PaymentDecision d;
  d.kind = Kind::Failure;
  d.retryable = e.retryable;
  d.failure_kind = e.kind;
  d.message = e.message;
  return d;
}

std::string_view PaymentDecision::wire_word() const {
  switch (kind) {
    case Kind::Served: return "served";
    case Kind::PendingTier: return "pending_tier";
    case Kind::Exception: return "exception";
    case Kind::Invalidated: return "invalidated";
    case Kind::InProgress: return "in_progress";
    case Kind::Rejected: return "rejected";
    case Kind::Failure: return "failure";
  }
  return "failure";
}

namespace {
int rank(const VerificationTier& t) {
  switch (t.kind) {
    case VerificationTier::Kind::Observed: return 0;
    case VerificationTier::Kind::Confirmed: return 1;
    case VerificationTier::Kind::Final: return 2;
  }
  return 0;
}
}  // namespace

bool tier_satisfies(const VerificationTier& reached, const VerificationTier& required) {
  const int a = rank(reached), b = rank(required);
  if (a != b) return a > b;
  if (reached.kind == VerificationTier::Kind::Confirmed) return reached.confirmations >= required.confirmations;
  return true;
}

EngineError EngineError::from(StoreError e) {
  EngineError out{Kind::Store, e.to_string(), std::move(e), {}};
  return out;
}

EngineError EngineError::from(BillingError e) {
  EngineError out{Kind::Billing, e.to_string(), {}, std::move(e)};
  return out;
}

std::string EngineError::to_string() const {
  switch (kind) {
    case Kind::AdmissionDenied: return "admission denied: " + text;
    case Kind::Inconsistent: return "engine state inconsistent: " + text;
    default: return text;
  }
}

}  // namespace zav::payments
