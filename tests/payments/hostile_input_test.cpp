// Every payment decoder on hostile input: valid documents mutated at random
// (seeded, printed, bounded). Nothing may crash or read out of bounds, and
// whatever is accepted must come back the same through its own writer.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/base64.h"
#include "base/json_writer.h"
#include "payments/amount.h"
#include "payments/billing_event.h"
#include "payments/quote.h"
#include "payments/quote_request.h"
#include "payments/registry.h"
#include "payments/terms.h"
#include "payments/verification.h"
#include "payments/x402/caip.h"
#include "payments/x402/payload.h"
#include "payments/x402/payment_required.h"
#include "payments/x402/schemes/exact_evm.h"
#include "payments/x402/schemes/exact_svm.h"
#include "payments/x402/schemes/exact_xrpl.h"
#include "payments/x402/settlement.h"
#include "payments_test_util.h"

namespace zav::payments {
namespace {

using testing::keypair;

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  std::string mutate(std::string s) {
    for (int n = 1 + pick(4); n > 0; --n) {
      static constexpr char kBytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '9', '-', '.', 'e',
                                        'n', ' ', '\0', '\x7f', '\xc3', '\xff', '=', '+', '/', 'A'};
      size_t at = s.empty() ? 0 : static_cast<size_t>(rng_() % s.size());
      switch (pick(7)) {
        case 0:
          if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1 << pick(8)));
          break;
        case 1:
          if (!s.empty()) s[at] = kBytes[pick(sizeof kBytes)];
          break;
        case 2: s.insert(at, 1, kBytes[pick(sizeof kBytes)]); break;
        case 3: s.erase(at, static_cast<size_t>(1 + pick(8))); break;
        case 4: s.insert(at, s.substr(at, static_cast<size_t>(1 + pick(16)))); break;
        case 5: s.resize(at); break;
        default:
          // A deep run of openers, to reach the nesting limit.
          s.insert(at, std::string(static_cast<size_t>(100 + pick(60)), pick(2) ? '[' : '{'));
      }
    }
    return s;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  std::mt19937_64 rng_;
};

// A decoder under test: takes mutated bytes, returns whether it accepted.
struct Target {
  const char* name;
  std::string seed_input;
  std::function<bool(const std::string&)> decode;
};

// Reads `text` as a T carry; on success the carry keeps the bytes and the
// document writes and reads back to itself.
template <class T>
bool carry_round_trip(const std::string& text) {
  auto c = X402Carry<T>::from_bytes(text);
  if (!c) return false;
  EXPECT_EQ(c->bytes(), text);
  auto again = X402Carry<T>::author(c->document());
  EXPECT_TRUE(again) << again.error().to_string();
  if (again) {
    EXPECT_EQ(again->document(), c->document());
  }
  return true;
}

template <class E>
bool envelope_round_trip(const base::Result<E, EnvelopeError>& e,
                         base::Result<E, EnvelopeError> (*read)(std::string_view)) {
  if (!e) return false;
  auto bytes = canonical_bytes(*e);
  EXPECT_TRUE(bytes) << bytes.error().to_string();
  if (bytes) {
    auto back = read(*bytes);
    EXPECT_TRUE(back) << back.error().to_string();
    if (back) {
      EXPECT_EQ(*back, *e);
    }
  }
  return true;
}

std::vector<Target> targets() {
  zura::EntityKeypair provider = keypair(1);
  zura::EntityKeypair caller = keypair(2);
  AssetRegistry registry = default_registry_v1(provider.entity_id());

  PaymentQuote quote = PaymentQuote::create(provider.entity_id(), caller.entity_id(), "cap.echo", "in",
                                            testing::requirements_carry(), *registry.reference(), 10, 20);
  quote.extensions.insert_or_assign("x", testing::parse_json(R"({"a":[1,-2,"\u00e9"],"b":null})"));
  EXPECT_TRUE(sign(quote, provider));

  QuoteRequest request = QuoteRequest::create(provider.entity_id(), caller.entity_id(), "cap.echo",
                                              testing::kSepoliaUsdcRequirements, 10, "nonce");
  EXPECT_TRUE(sign(request, caller));

  BillingEvent bill = testing::billing_event(caller.entity_id(), provider.entity_id(), quote.quote_id);
  bill.transaction = "T";
  EXPECT_TRUE(sign(bill, provider));

  VerificationEvent ver;
  ver.object = std::string(kVerificationTag);
  ver.quote_id = quote.quote_id;
  ver.tier = VerificationTier::confirmed(2);
  ver.status = VerificationStatus::invalidated(InvalidationReason::Reorg);
  ver.verifier = VerifierRef{provider.entity_id(), "mock"};
  ver.signer = provider.entity_id();
  EXPECT_TRUE(sign(ver, provider));

  auto terms = PricingTerms::build(provider.entity_id(), "cap.echo", {testing::requirements_carry()}, registry);
  const std::string req(testing::kSepoliaUsdcRequirements);
  const std::string payload =
      R"({"x402Version":2,"accepted":)" + req +
      R"(,"payload":{"signature":"0x01","authorization":{"from":"0xAB","to":"0x209693Bc6afc0C5328bA36FaF03C514EF312287C",)"
      R"("value":"10000","validAfter":"1","validBefore":"2","nonce":"0xCD"}},"resource":{"url":"u"}})";

  std::vector<Target> t;
  t.push_back({"PaymentQuote", *canonical_bytes(quote), [](const std::string& s) {
                 return envelope_round_trip(PaymentQuote::from_json_bytes(s), &PaymentQuote::from_json_bytes);
               }});
  t.push_back({"BillingEvent", *canonical_bytes(bill), [](const std::string& s) {
                 return envelope_round_trip(BillingEvent::from_json_bytes(s), &BillingEvent::from_json_bytes);
               }});
  t.push_back({"QuoteRequest", *canonical_bytes(request), [pid = provider.entity_id()](const std::string& s) {
                 auto r = QuoteRequest::from_json_bytes(s);
                 if (!r) return false;
                 SeenNonces seen;
                 (void)admit_quote_request(*r, testing::kSepoliaUsdcRequirements, pid, "cap.echo", 10, seen);
                 return envelope_round_trip(r, &QuoteRequest::from_json_bytes);
               }});
  t.push_back({"VerificationEvent", *canonical_bytes(ver), [](const std::string& s) {
                 auto v = base::json::decode<VerificationEvent>(s);
                 if (!v) return false;
                 (void)v->chain_hash();
                 (void)verify_signature(*v);
                 auto back = base::json::decode<VerificationEvent>(base::json::encode(*v));
                 EXPECT_TRUE(back);
                 if (back) {
                   EXPECT_EQ(*back, *v);
                 }
                 return true;
               }});
  t.push_back({"PricingTerms", *terms->to_canonical_json(), [](const std::string& s) {
                 auto p = PricingTerms::from_json(s);
                 if (!p) return false;
                 auto text = p->to_canonical_json();
                 if (text) {
                   EXPECT_TRUE(PricingTerms::from_json(*text));
                 }
                 return true;
               }});
  t.push_back({"PaymentRequirements", req, [registry](const std::string& s) {
                 if (!carry_round_trip<PaymentRequirements>(s)) return false;
                 const auto doc = X402Carry<PaymentRequirements>::from_bytes(s)->document();
                 (void)registry.check_requirements(doc);
                 (void)exact_evm::typed_data(doc, {"a", doc.pay_to, doc.amount, "n", 1, 2});
                 (void)exact_svm::transfer_intent(doc);
                 (void)exact_xrpl::payment_intent(doc);
                 return true;
               }});
  t.push_back({"PaymentRequired", R"({"x402Version":2,"error":"e","accepts":[)" + req + "," + req + "]}",
               carry_round_trip<PaymentRequired>});
  t.push_back({"PaymentPayload", payload, [](const std::string& s) {
                 if (!carry_round_trip<PaymentPayload>(s)) return false;
                 (void)X402Carry<PaymentPayload>::from_bytes(s)->replay_key();
                 return true;
               }});
  t.push_back({"PaymentPayload (base64)", base::base64::encode(payload), [](const std::string& s) {
                 auto c = X402Carry<PaymentPayload>::from_base64(s);
                 if (!c) return false;
                 EXPECT_EQ(c->to_base64(), s);
                 return true;
               }});
  t.push_back({"VerifyResponse", R"({"isValid":false,"invalidReason":"r","payer":"p","extra":{"k":[1]}})",
               carry_round_trip<VerifyResponse>});
  t.push_back({"SettlementResponse",
               R"({"success":true,"errorReason":"x","payer":"p","transaction":"t","network":"eip155:1","amount":"5"})",
               carry_round_trip<SettlementResponse>});
  t.push_back({"AssetId", "eip155:1/erc721:0x%2Fa.b/42", [](const std::string& s) {
                 auto a = AssetId::parse(s);
                 if (!a) return false;
                 EXPECT_EQ(a->as_str(), s);
                 (void)a->token_id();
                 return true;
               }});
  t.push_back({"AtomicAmount", "340282366920938463463374607431768211455", [](const std::string& s) {
                 auto a = AtomicAmount::parse(s);
                 if (!a) return false;
                 EXPECT_EQ(a->to_canonical_string(), s);
                 return true;
               }});
  t.push_back({"Scheme payloads", "AQIDBA==", [](const std::string& s) {
                 bool svm = exact_svm::payload_object(s).has_value();
                 bool xrpl = exact_xrpl::payload_object(s).has_value();
                 return svm || xrpl;
               }});
  return t;
}

TEST(HostileInput, MutatedDocumentsNeverCrashAnyDecoder) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kRounds = 4000;
  for (const Target& t : targets()) {
    ASSERT_TRUE(t.decode(t.seed_input)) << t.name << " refuses its own valid input";
    Mutator m(seed ^ std::hash<std::string_view>()(t.name));
    int accepted = 0;
    for (int i = 0; i < kRounds; ++i) accepted += t.decode(m.mutate(t.seed_input)) ? 1 : 0;
    // Most mutations are refused; all that matters is that each was handled.
    EXPECT_LT(accepted, kRounds) << t.name;
  }
}

}  // namespace
}  // namespace zav::payments
