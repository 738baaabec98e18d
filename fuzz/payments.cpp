// The payment documents and the texts inside them: quote requests, quotes,
// billing events and pricing terms, amounts, version tags, CAIP chain and
// asset ids, and the Base64 carry.
#include "fuzz.h"
#include "payments/amount.h"
#include "payments/billing_event.h"
#include "payments/quote.h"
#include "payments/quote_request.h"
#include "payments/terms.h"
#include "payments/versioning.h"
#include "payments/x402/caip.h"
#include "payments/x402/carry.h"

ZAV_FUZZ_TARGET(payments) {
  using namespace zav;
  if (in.empty()) return;
  const auto body = fuzz::text(in.subspan(1));
  switch (in[0] % 8) {
    case 0: (void)payments::QuoteRequest::from_json_bytes(body); break;
    case 1: (void)payments::PaymentQuote::from_json_bytes(body); break;
    case 2: (void)payments::BillingEvent::from_json_bytes(body); break;
    case 3:
      if (auto t = payments::PricingTerms::from_json(body)) {
        if (auto canonical = t->to_canonical_json()) fuzz::require(payments::PricingTerms::from_json(*canonical).has_value());
      }
      break;
    case 4: (void)payments::AtomicAmount::parse(body); break;
    case 5: (void)payments::parse_tag(body); break;
    case 6:
      (void)payments::ChainId::parse(body);
      (void)payments::AssetId::parse(body);
      break;
    default: (void)payments::detail::decode_carry_base64(body);
  }
}
