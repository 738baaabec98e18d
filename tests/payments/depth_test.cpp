// Every payment reader accepts 127 levels of nesting, the document itself
// counting as the first, and refuses 128.
#include <gtest/gtest.h>

#include <functional>

#include "base/hex.h"
#include "payments/billing_event.h"
#include "payments/quote.h"
#include "payments/quote_request.h"
#include "payments/terms.h"
#include "payments/verification.h"
#include "payments/x402/payload.h"
#include "payments/x402/payment_required.h"
#include "payments/x402/settlement.h"
#include "payments_test_util.h"

namespace zav::payments {
namespace {

using testing::keypair;

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A document whose deepest value sits `levels` deep.
using DocFn = std::function<std::string(int levels)>;
// Reads the text; empty when it was accepted, else the error text.
using ReadFn = std::function<std::string(const std::string&)>;

template <class E>
std::string error_text(const E& r) {
  return r ? std::string() : r.error().to_string();
}

// A signed envelope with an extension member nested `levels - 1` deep.
template <class Env>
DocFn signed_with_extension(std::function<Env()> make, const zura::EntityKeypair& k,
                            json::Object Env::*ext) {
  return [make, k, ext](int levels) {
    Env e = make();
    (e.*ext).insert_or_assign("deep", testing::parse_json(nested(levels - 1)));
    EXPECT_TRUE(sign(e, k));
    return *canonical_bytes(e);
  };
}

template <class T>
ReadFn carry_reader() {
  return [](const std::string& text) { return error_text(X402Carry<T>::from_bytes(text)); };
}

TEST(PaymentReaders, AcceptExactlyTheDepthLimit) {
  static_assert(kMaxJsonDepth == 127);
  zura::EntityKeypair provider = keypair(1);
  zura::EntityKeypair caller = keypair(2);
  const std::string req(testing::kSepoliaUsdcRequirements);
  const std::string id_hex = base::hex::encode(provider.entity_id().bytes());
  auto registry_ref = *default_registry_v1(provider.entity_id()).reference();

  auto make_quote = [&] {
    return PaymentQuote::create(provider.entity_id(), caller.entity_id(), "cap", std::nullopt,
                                testing::requirements_carry(), registry_ref, 1, 2);
  };
  auto make_request = [&] {
    return QuoteRequest::create(provider.entity_id(), caller.entity_id(), "cap", "{}", 1, "n");
  };
  auto make_billing = [&] { return testing::billing_event(caller.entity_id(), provider.entity_id(), "q"); };
  auto make_verification = [&] {
    VerificationEvent v;
    v.object = std::string(kVerificationTag);
    v.quote_id = "q";
    v.verifier.endpoint = "mock";
    v.signer = provider.entity_id();
    return v;
  };

  struct Reader {
    const char* name;
    DocFn doc;
    ReadFn read;
  };
  const Reader readers[] = {
      {"PaymentQuote", signed_with_extension<PaymentQuote>(make_quote, provider, &PaymentQuote::extensions),
       [](const std::string& t) { return error_text(PaymentQuote::from_json_bytes(t)); }},
      {"QuoteRequest", signed_with_extension<QuoteRequest>(make_request, caller, &QuoteRequest::extensions),
       [](const std::string& t) { return error_text(QuoteRequest::from_json_bytes(t)); }},
      {"BillingEvent", signed_with_extension<BillingEvent>(make_billing, provider, &BillingEvent::other_fields),
       [](const std::string& t) { return error_text(BillingEvent::from_json_bytes(t)); }},
      {"VerificationEvent",
       signed_with_extension<VerificationEvent>(make_verification, provider, &VerificationEvent::other_fields),
       [](const std::string& t) { return error_text(base::json::decode<VerificationEvent>(t)); }},
      {"PricingTerms",
       [&](int levels) {
         return R"({"object":"zav.pricing.terms@1","provider":")" + id_hex + R"(","capability":"c","accepts":[],)"
                R"("asset_registry":{"version":"v","hash":"h"},"deep":)" + nested(levels - 1) + "}";
       },
       [](const std::string& t) { return error_text(PricingTerms::from_json(t)); }},
      {"RegistryRef",
       [](int levels) { return R"({"version":"v","hash":"h","skipped":)" + nested(levels - 1) + "}"; },
       [](const std::string& t) { return error_text(base::json::decode<RegistryRef>(t)); }},
      {"PaymentRequirements",
       [&](int levels) { return req.substr(0, req.size() - 1) + R"(,"unlisted":)" + nested(levels - 1) + "}"; },
       carry_reader<PaymentRequirements>()},
      {"PaymentRequirements.extra",
       [](int levels) {
         return R"({"scheme":"s","network":"xrpl:0","amount":"1","asset":"a","payTo":"p","maxTimeoutSeconds":1,)"
                R"("extra":)" + nested(levels - 1) + "}";
       },
       carry_reader<PaymentRequirements>()},
      {"PaymentRequired",
       [&](int levels) {
         return R"({"x402Version":2,"accepts":[)" + req + R"(],"resource":)" + nested(levels - 1) + "}";
       },
       carry_reader<PaymentRequired>()},
      {"PaymentPayload",
       [&](int levels) {
         return R"({"x402Version":2,"accepted":)" + req + R"(,"payload":{"p":)" + nested(levels - 2) + "}}";
       },
       carry_reader<PaymentPayload>()},
      {"VerifyResponse", [](int levels) { return R"({"isValid":true,"extra":)" + nested(levels - 1) + "}"; },
       carry_reader<VerifyResponse>()},
      {"SettlementResponse",
       [](int levels) {
         return R"({"success":false,"transaction":"","network":"xrpl:0","extensions":)" + nested(levels - 1) + "}";
       },
       carry_reader<SettlementResponse>()},
  };
  for (const Reader& r : readers) {
    std::string at_limit = r.doc(kMaxJsonDepth);
    EXPECT_EQ(r.read(at_limit), "") << r.name << " at " << kMaxJsonDepth << " levels";
    // One level more, in the same place.
    std::string over = at_limit;
    size_t at = over.find(nested(kMaxJsonDepth - 2));
    ASSERT_NE(at, std::string::npos) << r.name;
    over.insert(at, "[");
    over.insert(at + 1 + 2 * (kMaxJsonDepth - 2), "]");
    EXPECT_NE(r.read(over).find("recursion limit exceeded at line 1 column "), std::string::npos)
        << r.name << " at " << kMaxJsonDepth + 1 << " levels: " << r.read(over);
  }
}

}  // namespace
}  // namespace zav::payments
