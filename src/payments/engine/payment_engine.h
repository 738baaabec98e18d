// PaymentEngine: the supply side of paid capabilities. One engine per
// provider holds the provider's identity, the asset registry revision it
// prices under, the facilitator, the engine state file's path and the
// optional billing log. It keeps no mutable state in memory: everything it
// remembers is in the state file (changed only under its store lock) and
// the billing log, so engines in several processes over one state file
// act as one.
//
// Exactly-once: a payment is claimed in the state file before the
// facilitator is asked; the claim is fenced (its payload hash and its
// stamp) and carries the settle marker. A claim is given back only by the
// attempt that took it, when it knows no settle went out or the
// facilitator refused it; it is never moved to another payload; and a
// settlement landing on a claim that is no longer its own freezes the
// quote instead of billing over it. No lock is held across a
// facilitator call; the billing log's lock and the state lock are never
// held together.
//
// Immutable after construction; safe for concurrent use. Its async
// operations borrow their reference arguments: await them at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "payments/amount.h"
#include "payments/billing/billing_log.h"
#include "payments/engine/engine_state.h"
#include "payments/engine/engine_types.h"
#include "payments/facilitator/facilitator.h"
#include "payments/quote.h"
#include "payments/quote_request.h"
#include "payments/registry.h"
#include "payments/x402/carry.h"
#include "payments/x402/payload.h"
#include "rt/asio.h"
#include "zura/identity/entity_keypair.h"

namespace zav::payments {

template <class T>
class DocumentCache;

// The provider's hook for refusing to serve a quote request; consulted by
// the quote-issuing flow, never by acceptance. Safe for concurrent use.
class ProviderAdmissionPolicy {
 public:
  virtual ~ProviderAdmissionPolicy() = default;
  // Success, or the refusal text.
  [[nodiscard]] virtual base::Result<void, std::string> admit(const QuoteRequest& request) const = 0;
};

// Admits every request; no state.
class AdmitAll final : public ProviderAdmissionPolicy {
 public:
  base::Result<void, std::string> admit(const QuoteRequest&) const override { return {}; }
};

struct RedeemDenialReason {
  enum class Kind : uint8_t {
    UnknownQuote,
    BindingMalformed,
    BindingRejected,
    PayerRecordCorrupt,
    QuoteFrozen,       // text: the freeze reason
    NotSettled,
    SettlementPending,
    WrongToolBinding,  // capability, tool
    AlreadyRedeemed,
    BindingRequired,
  };
  Kind kind{};
  std::string text;        // QuoteFrozen
  std::string capability;  // WrongToolBinding
  std::string tool;        // WrongToolBinding

  static RedeemDenialReason of(Kind k, std::string text = {}) { return {k, std::move(text), {}, {}}; }

  // "unknown_quote", "binding_malformed", ...
  [[nodiscard]] std::string_view code() const;
  // The display text, e.g. "quote already redeemed — one payment, one serve".
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const RedeemDenialReason&, const RedeemDenialReason&) = default;
};

// Admitted when `denial` is empty.
struct RedeemDecision {
  std::optional<RedeemDenialReason> denial;
  [[nodiscard]] bool admitted() const { return !denial; }
};

struct PaymentEngineConfig {
  explicit PaymentEngineConfig(AssetRegistry r) : registry(std::move(r)) {}

  // Finished records stay this long after their quote expired (plus the
  // skew); absent: never pruned.
  std::optional<uint64_t> terminal_retention_ns = 21'600'000'000'000ULL;
  AssetRegistry registry;
  std::filesystem::path state_path;
  std::shared_ptr<const zura::EntityKeypair> identity;
  std::shared_ptr<Facilitator> facilitator;
  std::shared_ptr<const ProviderAdmissionPolicy> admission = std::make_shared<AdmitAll>();
  uint64_t expiry_skew_ns = 0;
  uint64_t claim_stale_after_ns = 300'000'000'000ULL;
  std::shared_ptr<BillingLog> billing_log;
  // Binding off lets anyone who learns a quote id redeem it: quote ids are
  // derived from public fields.
  bool require_invocation_binding = true;
};

class PaymentEngine {
 public:
  // Computes the registry reference; fails with Registry when it cannot.
  [[nodiscard]] static base::Result<std::shared_ptr<PaymentEngine>, EngineError> create(
      PaymentEngineConfig config);

  [[nodiscard]] const PaymentEngineConfig& config() const { return config_; }
  [[nodiscard]] const RegistryRef& registry_ref() const { return registry_ref_; }
  [[nodiscard]] const std::filesystem::path& state_path() const { return config_.state_path; }
  [[nodiscard]] const zura::EntityKeypair& identity() const { return *config_.identity; }
  [[nodiscard]] bool require_invocation_binding() const { return config_.require_invocation_binding; }

  // Integrity, signature, provider, registry pin, registry acceptance; every
  // failure is QuoteInvalid with the check's own text. Touches no file.
  [[nodiscard]] base::Result<void, RejectReason> check_quote(const PaymentQuote& quote) const;

  [[nodiscard]] static base::Result<AtomicAmount, EngineError> required_amount_from(
      std::string_view requirements_b64);

  using Extras = std::vector<std::pair<std::string, base::json::Value>>;

  [[nodiscard]] base::Result<VerificationEvent, EngineError> build_event(
      const std::vector<VerificationEvent>& chain, std::string quote_id,
      std::optional<std::string> transaction, VerificationTier tier, VerificationStatus status,
      uint64_t checked_at_ns, Extras extra) const;
  [[nodiscard]] static base::Result<VerificationEvent, EngineError> build_event_with_verifier(
      const zura::EntityKeypair& identity, const std::vector<VerificationEvent>& chain,
      std::string quote_id, std::optional<std::string> transaction, VerificationTier tier,
      VerificationStatus status, VerifierRef verifier, uint64_t checked_at_ns, Extras extra);

  // One pay request: checks, claim, verify, settle marker, settle, record.
  // Safe to repeat; yields the recorded outcome without settling twice.
  [[nodiscard]] rt::Task<base::Result<PaymentDecision, EngineError>> accept_payment(
      const PaymentQuote& quote, const X402Carry<PaymentPayload>& payload,
      VerificationTier required_tier, uint64_t now_ns) const;

  // A settled but unbilled payment looked at again; never settles.
  [[nodiscard]] rt::Task<base::Result<PaymentDecision, EngineError>> re_verify(
      std::string quote_id, VerificationTier required_tier, uint64_t now_ns) const;

  [[nodiscard]] static base::Result<BillingEvent, EngineError> build_billing(
      const zura::EntityKeypair& identity, const QuoteRecord& record, std::string_view quote_id,
      std::string transaction, AtomicAmount amount, uint64_t occurred_at_ns);

  // Appends to the billing log (when there is one), then marks the record
  // published under the state lock; never both locks at once.
  [[nodiscard]] rt::Task<base::Result<void, EngineError>> publish_billing(
      std::string quote_id, std::optional<BillingEvent> billing) const;

  // Gives back a claim that never produced settlement evidence: removes a
  // record without events and without billing, and its "consumed" entry.
  [[nodiscard]] rt::Task<base::Result<void, EngineError>> release_claim(std::string quote_id,
                                                                        std::string payload_hash) const;

  // Removes the finished records (billed, published, redeemed, not frozen,
  // not in flight) whose quote expired long enough ago; returns how many.
  static size_t prune_terminal(EngineState& state, uint64_t now_ns,
                               std::optional<uint64_t> terminal_retention_ns, uint64_t expiry_skew_ns);

  // Whether the facilitator settles every offered route.
  [[nodiscard]] rt::Task<base::Result<void, EngineError>> check_settlement_routes(
      std::vector<X402Carry<PaymentRequirements>> offered) const;

  // The state step of one redemption.
  [[nodiscard]] rt::Task<base::Result<RedeemDecision, EngineError>> redeem_for_invocation(
      std::string quote_id, std::string tool_id, std::optional<std::vector<uint8_t>> binding) const;

 private:
  PaymentEngine(PaymentEngineConfig config, RegistryRef ref);

  PaymentEngineConfig config_;
  RegistryRef registry_ref_;
  // The state document as this process last read or wrote it.
  std::shared_ptr<DocumentCache<EngineState>> cache_;
};

// The bytes an invocation binding signs: the tag's 33 bytes, then the quote
// id and the tool id, each as a u64 little-endian length and its bytes.
inline constexpr std::string_view kInvocationBindingTag = "zav.payments.invocation_binding@1";
static_assert(kInvocationBindingTag.size() == 33);
[[nodiscard]] std::vector<uint8_t> invocation_binding_transcript(std::string_view quote_id,
                                                                 std::string_view tool_id);

// Freeze reasons of the engine's own, beside the ones the acceptance steps
// name.
inline constexpr std::string_view kFreezeOutcomeUnknown = "settlement outcome unknown";
inline constexpr std::string_view kFreezeForeignClaim =
    "settlement landed on a claim this attempt no longer owns";

// A facilitator reason that says the authorization was already used: after
// a settlement of our own, that is the settlement itself, not a fault.
[[nodiscard]] bool is_replay_class_reason(std::string_view reason);

}  // namespace zav::payments
