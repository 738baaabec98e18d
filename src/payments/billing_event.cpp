#include "payments/billing_event.h"

namespace zav::payments {

base::Result<BillingEvent, EnvelopeError> BillingEvent::from_json_bytes(std::string_view bytes) {
  auto e = json::decode<BillingEvent>(bytes);
  if (!e) return base::fail(EnvelopeError::not_canonical(e.error().to_string()));
  if (auto ok = check_tag(kBillingEventTag, e->object); !ok) return base::fail(std::move(ok.error()));
  if (derive_billing_event_id(e->idempotency_key) != e->billing_event_id)
    return base::fail(
        EnvelopeError::field_invalid("billing_event_id does not derive from the idempotency key"));
  if (e->scope().key() != e->idempotency_key)
    return base::fail(EnvelopeError::field_invalid(
        "idempotency_key does not derive from the event's own {payer, payee, capability, quote} scope"));
  if (auto ok = e->verify_signature(); !ok) return base::fail(std::move(ok.error()));
  return std::move(*e);
}

base::Result<void, EnvelopeError> BillingEvent::verify_signature() const {
  return payments::verify_signature(*this);
}

}  // namespace zav::payments
