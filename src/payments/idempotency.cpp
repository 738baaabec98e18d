#include "payments/idempotency.h"

#include "base/blake3.h"
#include "base/hex.h"
#include "payments/canonical.h"

namespace zav::payments {

std::string IdempotencyScope::key() const {
  return transcript_hash(kIdempotencyTag, {payer, payee, capability, quote});
}

std::string derive_billing_event_id(std::string_view idempotency_key) {
  base::Blake3Hasher h;
  auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  h.update(bytes(kBillingEventIdTag));
  h.update(bytes(idempotency_key));
  return base::hex::encode(h.finalize());
}

}  // namespace zav::payments
