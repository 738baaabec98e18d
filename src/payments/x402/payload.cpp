#include "payments/x402/payload.h"

namespace zav::payments {

base::Result<void, X402Error> PaymentPayload::validate() const {
  if (x402_version != kX402Version) return base::fail(X402Error::unsupported_version(x402_version));
  if (auto ok = accepted.validate(); !ok) return ok;
  if (!payload.as_object())
    return base::fail(X402Error::invalid("PaymentPayload.payload must be a scheme-specific object"));
  return {};
}

}  // namespace zav::payments
