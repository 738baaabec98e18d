#include "payments/quote.h"

namespace zav::payments {

std::string derive_terms_hash(std::string_view capability,
                              const std::optional<std::string>& input_hash,
                              std::string_view requirement_bytes, const RegistryRef& registry) {
  return transcript_hash(kTermsHashTag,
                         {kQuoteTag, capability, input_hash ? std::string_view(*input_hash) : "",
                          requirement_bytes, registry.version, registry.hash});
}

std::string derive_quote_id(const zura::EntityId& provider, const zura::EntityId& caller,
                            std::string_view terms_hash, uint64_t issued_at_ns) {
  auto at = le_bytes(issued_at_ns);
  return transcript_hash(kQuoteIdTag, {provider, caller, terms_hash, std::span<const uint8_t>(at)});
}

PaymentQuote PaymentQuote::create(const zura::EntityId& provider, const zura::EntityId& caller,
                                  std::string capability, std::optional<std::string> input_hash,
                                  X402Carry<PaymentRequirements> requirements,
                                  RegistryRef asset_registry, uint64_t issued_at_ns,
                                  uint64_t expires_at_ns) {
  PaymentQuote q;
  q.object = std::string(kQuoteTag);
  q.provider = provider;
  q.caller = caller;
  q.capability = std::move(capability);
  q.input_hash = std::move(input_hash);
  q.requirements = std::move(requirements);
  q.asset_registry = std::move(asset_registry);
  q.issued_at_ns = issued_at_ns;
  q.expires_at_ns = expires_at_ns;
  q.terms_hash = derive_terms_hash(q.capability, q.input_hash, q.requirements.bytes(), q.asset_registry);
  q.quote_id = derive_quote_id(q.provider, q.caller, q.terms_hash, q.issued_at_ns);
  return q;
}

base::Result<void, EnvelopeError> PaymentQuote::check_integrity() const {
  if (issued_at_ns >= expires_at_ns)
    return base::fail(EnvelopeError::field_invalid("quote expires before (or at) issuance"));
  std::string terms = derive_terms_hash(capability, input_hash, requirements.bytes(), asset_registry);
  if (terms != terms_hash)
    return base::fail(EnvelopeError::field_invalid("terms_hash mismatch: envelope says " + terms_hash +
                                                   ", content derives " + terms));
  std::string id = derive_quote_id(provider, caller, terms, issued_at_ns);
  if (id != quote_id)
    return base::fail(EnvelopeError::field_invalid("quote_id mismatch: envelope says " + quote_id +
                                                   ", content derives " + id));
  return {};
}

base::Result<void, EnvelopeError> PaymentQuote::verify_signature() const {
  return payments::verify_signature(*this);
}

base::Result<PaymentQuote, EnvelopeError> PaymentQuote::from_json_bytes(std::string_view bytes) {
  auto q = json::decode<PaymentQuote>(bytes);
  if (!q) return base::fail(EnvelopeError::not_canonical(q.error().to_string()));
  if (auto ok = check_tag(kQuoteTag, q->object); !ok) return base::fail(std::move(ok.error()));
  if (auto ok = q->check_integrity(); !ok) return base::fail(std::move(ok.error()));
  if (auto ok = q->verify_signature(); !ok) return base::fail(std::move(ok.error()));
  return std::move(*q);
}

}  // namespace zav::payments
