// The values the payment engine's operations share: why a payment is
// refused (RejectReason), what an acceptance or re-verification decided
// (PaymentDecision), the order of verification tiers, and the engine's
// error (EngineError). Plain value types.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "payments/billing/billing_log.h"
#include "payments/billing_event.h"
#include "payments/facilitator/facilitator.h"
#include "payments/store/store_error.h"
#include "payments/verification.h"

namespace zav::payments {

struct RejectReason {
  enum class Kind : uint8_t {
    QuoteExpired,
    QuoteFrozen,           // text: the freeze reason
    QuoteInvalid,          // text: the failed check
    RequirementsMismatch,
    PayloadReplayed,
    OtherPaymentAttached,
    VerifyRejected,        // text: the facilitator's reason
    SettleFailed,          // text: the facilitator's reason
  };
  Kind kind{};
  std::string text;

  static RejectReason of(Kind k, std::string text = {}) { return {k, std::move(text)}; }
  // The reason text of the pay wire: "quote expired", "quote is frozen:
  // {text}", "quote invalid: {text}", ...
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const RejectReason&, const RejectReason&) = default;
};

struct PaymentDecision {
  enum class Kind : uint8_t { Served, PendingTier, Exception, Invalidated, InProgress, Rejected, Failure };
  Kind kind{};
  std::shared_ptr<const BillingEvent> billing;  // Served
  VerificationTier tier;                        // Served: the tier; PendingTier: reached
  VerificationTier required;                    // PendingTier
  ExceptionKind exception = ExceptionKind::Overpayment;
  InvalidationReason invalidation = InvalidationReason::Rejected;
  RejectReason reject;                          // Rejected
  // Failure, from the FacilitatorError.
  bool retryable = false;
  FacilitatorErrorKind failure_kind = FacilitatorErrorKind::Protocol;
  std::string message;

  static PaymentDecision served(BillingEvent billing, VerificationTier tier);
  static PaymentDecision pending_tier(VerificationTier reached, VerificationTier required);
  static PaymentDecision exception_of(ExceptionKind k);
  static PaymentDecision invalidated(InvalidationReason r);
  static PaymentDecision in_progress();
  static PaymentDecision rejected(RejectReason r);
  static PaymentDecision failure(const FacilitatorError& e);

  // "served", "pending_tier", "exception", "invalidated", "in_progress",
  // "rejected", "failure".
  [[nodiscard]] std::string_view wire_word() const;
};

// Observed < Confirmed(n) < Final; Confirmed(a) satisfies Confirmed(b)
// when a >= b.
[[nodiscard]] bool tier_satisfies(const VerificationTier& reached, const VerificationTier& required);

struct EngineError {
  enum class Kind : uint8_t { Store, Envelope, Registry, X402, AdmissionDenied, Inconsistent, Billing };
  Kind kind{};
  // The inner error's own text (Store, Envelope, Registry, X402, Billing) or
  // the detail (AdmissionDenied, Inconsistent).
  std::string text;
  std::optional<StoreError> store;
  std::optional<BillingError> billing;

  static EngineError from(StoreError e);
  static EngineError from(BillingError e);
  static EngineError envelope(std::string text) { return {Kind::Envelope, std::move(text), {}, {}}; }
  static EngineError registry(std::string text) { return {Kind::Registry, std::move(text), {}, {}}; }
  static EngineError x402(std::string text) { return {Kind::X402, std::move(text), {}, {}}; }
  static EngineError admission_denied(std::string text) {
    return {Kind::AdmissionDenied, std::move(text), {}, {}};
  }
  static EngineError inconsistent(std::string text) { return {Kind::Inconsistent, std::move(text), {}, {}}; }

  // "admission denied: {text}", "engine state inconsistent: {text}", or the
  // inner error's own text.
  [[nodiscard]] std::string to_string() const;
};

}  // namespace zav::payments
