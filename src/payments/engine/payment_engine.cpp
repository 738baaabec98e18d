// The engine's pure parts: construction, quote checks, event and billing
// building, pruning, and the binding transcript.
#include "payments/engine/payment_engine.h"

#include <algorithm>
#include <limits>
#include <map>

#include "base/base64.h"
#include "base/byte_io.h"
#include "base/hex.h"
#include "base/saturating.h"
#include "payments/idempotency.h"
#include "payments/engine/state_encoder.h"
#include "payments/store/json_store.h"

namespace zav::payments {

PaymentEngine::PaymentEngine(PaymentEngineConfig config, RegistryRef ref)
    : config_(std::move(config)),
      registry_ref_(std::move(ref)),
      cache_(std::make_shared<DocumentCache<EngineState>>()) {
  cache_->encoder = [enc = std::make_shared<StateEncoder>()](const EngineState& s) { return enc->encode(s); };
}

base::Result<std::shared_ptr<PaymentEngine>, EngineError> PaymentEngine::create(PaymentEngineConfig config) {
  auto ref = config.registry.reference();
  if (!ref) return base::fail(EngineError::registry(ref.error().to_string()));
  if (!config.admission) config.admission = std::make_shared<AdmitAll>();
  return std::shared_ptr<PaymentEngine>(new PaymentEngine(std::move(config), std::move(*ref)));
}

base::Result<void, RejectReason> PaymentEngine::check_quote(const PaymentQuote& quote) const {
  auto invalid = [](std::string text) {
    return base::fail(RejectReason::of(RejectReason::Kind::QuoteInvalid, std::move(text)));
  };
  if (auto ok = check_tag(kQuoteTag, quote.object); !ok) return invalid(ok.error().to_string());
  if (auto ok = quote.check_integrity(); !ok) return invalid(ok.error().to_string());
  if (auto ok = quote.verify_signature(); !ok) return invalid(ok.error().to_string());
  if (quote.provider != identity().entity_id()) return invalid("quote issued by another provider");
  if (quote.asset_registry.version != registry_ref_.version || quote.asset_registry.hash != registry_ref_.hash) {
    return invalid("quote pinned to a different registry revision");
  }
  if (auto ok = config_.registry.check_requirements(quote.requirements.document()); !ok) {
    return invalid(ok.error().to_string());
  }
  return {};
}

namespace {

base::Result<std::string, EngineError> decode_b64(std::string_view text) {
  auto bytes = base::base64::decode(text);
  if (!bytes) return base::fail(EngineError::inconsistent(bytes.error().to_string()));
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

base::Result<AtomicAmount, EngineError> PaymentEngine::required_amount_from(std::string_view requirements_b64) {
  auto bytes = decode_b64(requirements_b64);
  if (!bytes) return base::fail(std::move(bytes.error()));
  auto carry = X402Carry<PaymentRequirements>::from_bytes(std::move(*bytes));
  if (!carry) return base::fail(EngineError::x402(carry.error().to_string()));
  auto amount = AtomicAmount::parse(carry->document().amount);
  if (!amount) return base::fail(EngineError::inconsistent(amount.error().to_string()));
  return *amount;
}

base::Result<VerificationEvent, EngineError> PaymentEngine::build_event_with_verifier(
    const zura::EntityKeypair& identity, const std::vector<VerificationEvent>& chain,
    std::string quote_id, std::optional<std::string> transaction, VerificationTier tier,
    VerificationStatus status, VerifierRef verifier, uint64_t checked_at_ns, Extras extra) {
  VerificationEvent ev;
  if (!chain.empty()) {
    auto prev = chain.back().chain_hash();
    if (!prev) return base::fail(EngineError::envelope(prev.error().to_string()));
    ev.prev = std::move(*prev);
  }
  ev.object = std::string(kVerificationTag);
  ev.quote_id = std::move(quote_id);
  ev.transaction = std::move(transaction);
  ev.tier = tier;
  ev.status = status;
  ev.verifier = std::move(verifier);
  ev.checked_at_ns = checked_at_ns;
  ev.signer = identity.entity_id();
  ev.other_fields = base::json::Object::from_members(std::move(extra));
  if (auto ok = sign(ev, identity); !ok) return base::fail(EngineError::envelope(ok.error().to_string()));
  return ev;
}

base::Result<VerificationEvent, EngineError> PaymentEngine::build_event(
    const std::vector<VerificationEvent>& chain, std::string quote_id,
    std::optional<std::string> transaction, VerificationTier tier, VerificationStatus status,
    uint64_t checked_at_ns, Extras extra) const {
  return build_event_with_verifier(identity(), chain, std::move(quote_id), std::move(transaction), tier,
                                   status, config_.facilitator->reference(), checked_at_ns,
                                   std::move(extra));
}

base::Result<BillingEvent, EngineError> PaymentEngine::build_billing(
    const zura::EntityKeypair& identity, const QuoteRecord& record, std::string_view quote_id,
    std::string transaction, AtomicAmount amount, uint64_t occurred_at_ns) {
  auto bytes = decode_b64(record.requirements_b64);
  if (!bytes) return base::fail(std::move(bytes.error()));
  auto req = X402Carry<PaymentRequirements>::from_bytes(std::move(*bytes));
  if (!req) return base::fail(EngineError::x402(req.error().to_string()));
  auto payer = base::hex::decode(record.caller_hex);
  if (!payer || payer->size() != zura::EntityId::kSize) {
    return base::fail(EngineError::inconsistent("caller identity corrupt in record"));
  }
  BillingEvent ev;
  if (!record.chain.empty()) {
    auto ref = record.chain.back().chain_hash();
    if (!ref) return base::fail(EngineError::envelope(ref.error().to_string()));
    ev.verification_ref = std::move(*ref);
  }
  ev.object = std::string(kBillingEventTag);
  ev.billing_event_id = derive_billing_event_id(record.idempotency_key);
  ev.idempotency_key = record.idempotency_key;
  ev.capability = record.capability;
  ev.quote_id = std::string(quote_id);
  ev.transaction = std::move(transaction);
  ev.payer = zura::EntityId(std::span<const uint8_t, zura::EntityId::kSize>(payer->data(), zura::EntityId::kSize));
  ev.payee = identity.entity_id();
  ev.network = req->document().network;
  ev.asset = req->document().asset;
  ev.amount = amount;
  ev.occurred_at_ns = occurred_at_ns;
  if (auto ok = sign(ev, identity); !ok) return base::fail(EngineError::envelope(ok.error().to_string()));
  return ev;
}

size_t PaymentEngine::prune_terminal(EngineState& state, uint64_t now_ns,
                                     std::optional<uint64_t> terminal_retention_ns, uint64_t expiry_skew_ns) {
  if (!terminal_retention_ns || state.quotes.empty()) return 0;
  std::vector<std::string> done;
  for (const auto& [id, r] : state.quotes) {
    if (!r.expires_at_ns || r.frozen || !r.billing || !r.billing_published || !r.redeemed || r.in_flight) {
      continue;
    }
    if (now_ns >= base::saturating_add<uint64_t>(*terminal_retention_ns, base::saturating_add<uint64_t>(*r.expires_at_ns, expiry_skew_ns))) done.push_back(id);
  }
  size_t removed = 0;
  for (const std::string& id : done) {
    auto it = state.quotes.find(id);
    if (it == state.quotes.end()) continue;
    const std::string hash = it->second.payload_hash;
    state.quotes.erase(it);
    ++removed;
    auto c = state.consumed.find(hash);
    if (c != state.consumed.end() && c->second == id) state.consumed.erase(c);
  }
  return removed;
}

std::vector<uint8_t> invocation_binding_transcript(std::string_view quote_id, std::string_view tool_id) {
  std::vector<uint8_t> out;
  out.reserve(kInvocationBindingTag.size() + 16 + quote_id.size() + tool_id.size());
  auto put = [&out](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  auto put_len = [&out](uint64_t n) {
    uint8_t b[8];
    base::store_le(b, n);
    out.insert(out.end(), b, b + 8);
  };
  put(kInvocationBindingTag);
  put_len(quote_id.size());
  put(quote_id);
  put_len(tool_id.size());
  put(tool_id);
  return out;
}

bool is_replay_class_reason(std::string_view reason) {
  return from_facilitator_reason(reason) == InvalidationReason::Replay ||
         reason.find("nonce_already_used") != std::string_view::npos ||
         reason.find("invalid_nonce") != std::string_view::npos;
}

std::string_view RedeemDenialReason::code() const {
  switch (kind) {
    case Kind::UnknownQuote: return "unknown_quote";
    case Kind::BindingMalformed: return "binding_malformed";
    case Kind::BindingRejected: return "binding_rejected";
    case Kind::PayerRecordCorrupt: return "payer_record_corrupt";
    case Kind::QuoteFrozen: return "quote_frozen";
    case Kind::NotSettled: return "not_settled";
    case Kind::SettlementPending: return "settlement_pending";
    case Kind::WrongToolBinding: return "wrong_tool_binding";
    case Kind::AlreadyRedeemed: return "already_redeemed";
    case Kind::BindingRequired: return "binding_required";
  }
  return "unknown_quote";
}

std::string RedeemDenialReason::to_string() const {
  switch (kind) {
    case Kind::UnknownQuote: return "unknown quote \u2014 no payment exists for this invocation";
    case Kind::BindingMalformed: return "invocation binding is not a 64-byte signature";
    case Kind::BindingRejected:
      return "invocation binding signature does not verify against the paying identity";
    case Kind::PayerRecordCorrupt: return "payer identity corrupt in record";
    case Kind::QuoteFrozen: return "quote is frozen (" + text + ") \u2014 nothing serves against it";
    case Kind::NotSettled: return "quote is not settled/billed \u2014 the payment never completed";
    case Kind::SettlementPending:
      return "quote settlement is recorded but not yet billed \u2014 awaiting verification confidence";
    case Kind::WrongToolBinding:
      return "quote is bound to capability `" + capability + "`, not to tool `" + tool + "`";
    case Kind::AlreadyRedeemed: return "quote already redeemed \u2014 one payment, one serve";
    case Kind::BindingRequired:
      return "this provider requires the invocation binding \u2014 no possession proof was presented";
  }
  return {};
}

}  // namespace zav::payments
