#include "payments/x402/settlement.h"

#include "payments/amount.h"
#include "payments/x402/caip.h"

namespace zav::payments {

base::Result<void, X402Error> VerifyResponse::validate() const {
  if (!is_valid && !invalid_reason)
    return base::fail(X402Error::invalid("VerifyResponse invalid without an invalidReason"));
  return {};
}

base::Result<void, X402Error> SettlementResponse::validate() const {
  if (auto c = ChainId::parse(network); !c)
    return base::fail(X402Error::invalid("SettlementResponse.network: " + c.error().to_string()));
  if (success && transaction.empty())
    return base::fail(X402Error::invalid("SettlementResponse.transaction is empty on a successful settle"));
  if (amount) {
    if (auto a = AtomicAmount::parse(*amount); !a)
      return base::fail(X402Error::invalid("SettlementResponse.amount: " + a.error().to_string()));
  }
  return {};
}

}  // namespace zav::payments
