#include "payments/x402/payment_required.h"

namespace zav::payments {

base::Result<void, X402Error> PaymentRequired::validate() const {
  if (x402_version != kX402Version) return base::fail(X402Error::unsupported_version(x402_version));
  if (accepts.empty())
    return base::fail(X402Error::invalid("PaymentRequired with an empty accepts[] demands nothing payable"));
  for (const PaymentRequirements& r : accepts) {
    if (auto ok = r.validate(); !ok) return ok;
  }
  return {};
}

}  // namespace zav::payments
