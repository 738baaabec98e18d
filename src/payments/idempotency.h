// The idempotency key of a payment: derived from who paid whom for which
// capability and quote, so the same payment always has the same key and the
// same billing event id.
#pragma once

#include <string>
#include <string_view>

#include "zura/identity/entity_id.h"

namespace zav::payments {

inline constexpr std::string_view kIdempotencyTag = "zav.payments.idempotency@1";
inline constexpr std::string_view kBillingEventIdTag = "zav.billing.event@1/id";
static_assert(kIdempotencyTag.size() == 26 && kBillingEventIdTag.size() == 22);

struct IdempotencyScope {
  zura::EntityId payer;
  zura::EntityId payee;
  std::string capability;
  std::string quote;  // the quote id

  // Transcript hash over payer, payee, capability and quote, in that order.
  [[nodiscard]] std::string key() const;
};

// BLAKE3 of the id tag directly followed by the key's hex text (no length
// prefix); 64 lowercase hex digits.
[[nodiscard]] std::string derive_billing_event_id(std::string_view idempotency_key);

}  // namespace zav::payments
