// The billing event: the payee's signed receipt for one settled payment.
// Its identity is derived: the idempotency key from the payment's scope,
// the event id from that key. Plain value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"
#include "payments/amount.h"
#include "payments/canonical.h"
#include "payments/idempotency.h"
#include "zura/identity/entity_id.h"
#include "zura/identity/entity_id_json.h"

namespace zav::payments {

inline constexpr std::string_view kBillingEventTag = "zav.billing.event@1";

struct BillingEvent {
  std::string object;
  std::string billing_event_id;
  std::string idempotency_key;
  std::string capability;
  std::optional<std::string> invocation_id;
  std::string quote_id;
  std::optional<std::string> transaction;
  std::optional<std::string> verification_ref;  // chain hash of the latest verification event
  zura::EntityId payer;
  zura::EntityId payee;  // the signer
  std::string network;   // CAIP-2
  std::string asset;
  AtomicAmount amount;
  uint64_t occurred_at_ns = 0;
  std::optional<SignatureHex> signature;
  json::Object other_fields;  // every other top-level member, kept and signed

  [[nodiscard]] IdempotencyScope scope() const { return {payer, payee, capability, quote_id}; }

  // Read (one object, only whitespace after it), tag, the id from the key,
  // the key from the scope, the signature.
  [[nodiscard]] static base::Result<BillingEvent, EnvelopeError> from_json_bytes(
      std::string_view bytes);
  [[nodiscard]] base::Result<void, EnvelopeError> verify_signature() const;

  [[nodiscard]] const zura::EntityId& signer_identity() const { return payee; }

  static constexpr auto json_record() {
    namespace j = base::json;
    using D = BillingEvent;
    return j::record<D>("struct BillingEvent", j::field("object", &D::object),
                        j::field("billing_event_id", &D::billing_event_id),
                        j::field("idempotency_key", &D::idempotency_key),
                        j::field("capability", &D::capability),
                        j::opt("invocation_id", &D::invocation_id), j::field("quote_id", &D::quote_id),
                        j::opt("transaction", &D::transaction),
                        j::opt("verification_ref", &D::verification_ref),
                        j::field("payer", &D::payer), j::field("payee", &D::payee),
                        j::field("network", &D::network), j::field("asset", &D::asset),
                        j::field("amount", &D::amount), j::field("occurred_at_ns", &D::occurred_at_ns),
                        j::opt("signature", &D::signature))
        .keep_unknown(&D::other_fields)
        .objects_only();
  }
  friend bool operator==(const BillingEvent&, const BillingEvent&) = default;
};

}  // namespace zav::payments
