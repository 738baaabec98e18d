// Digest and signature goldens from an independent implementation: the Node
// program oracle/digests.mjs derives every payment digest and signs the
// documents with its own BLAKE3 and Ed25519; ours must agree byte for byte
// and accept what it signed.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/json_writer.h"
#include "payments/billing_event.h"
#include "payments/quote.h"
#include "payments/quote_request.h"
#include "payments/verification.h"
#include "payments/x402/payload.h"
#include "payments_test_util.h"

namespace zav::payments {
namespace {

using testing::keypair;
using testing::parse_json;

constexpr uint64_t kIssued = 1'700'000'000'123'456'789;  // beyond 2^53
constexpr const char* kU128Max = "340282366920938463463374607431768211455";

const std::string& str(const json::Value& v, std::string_view key) {
  static const std::string kNone = "<missing>";
  const json::Value* m = v.find(key);
  return m && m->as_string() ? *m->as_string() : kNone;
}

struct ReplayCase {
  std::string scheme, network, asset, payload;
};

const std::vector<ReplayCase>& replay_cases() {
  static const std::vector<ReplayCase> cases = {
      {"exact", "eip155:84532", "0x036CbD53842c5426634e7929541eC2318f3dCF7e",
       R"({"signature":"0x01","authorization":{"from":"0xAbCdEf0123456789abcdef0123456789ABCDEF01","to":"0x2","value":"1",)"
       R"("validAfter":"0","validBefore":"9","nonce":"0x00FF00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff"}})"},
      {"exact", "eip155:0008453", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",
       R"({"authorization":{"from":"ABCDEF","nonce":"0X12"}})"},
      {"exact", "eip155:x1", "0xAA", R"({"authorization":{"from":"f","nonce":"n"}})"},
      {"mock", "mock:zav", "musd", R"({"z":[1,{"b":"\u00e9","a":"\u0001/"}],"a":-7})"},
      {"exact", "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp", "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",
       R"({"transaction":"AQIDBAUGBwgJCgsMDQ4PEA=="})"},
      {"exact", "xrpl:0", "XRP", R"({"signedTxBlob":"1200002280000000DEADbeef"})"},
  };
  return cases;
}

class OracleTest : public ::testing::Test {
 protected:
  zura::EntityKeypair provider_ = keypair(1);
  zura::EntityKeypair caller_ = keypair(2);
  zura::EntityId registry_signer_ = keypair(7).entity_id();
  RegistryRef registry_ = *default_registry_v1(provider_.entity_id()).reference();
  X402Carry<PaymentRequirements> requirements_ = testing::requirements_carry();

  PaymentQuote quote(std::optional<std::string> input_hash) const {
    PaymentQuote q = PaymentQuote::create(provider_.entity_id(), caller_.entity_id(), "cap.echo",
                                          std::move(input_hash), requirements_, registry_, kIssued,
                                          kIssued + 60'000'000'000);
    EXPECT_TRUE(sign(q, provider_));
    return q;
  }

  BillingEvent billing(const std::string& quote_id) const {
    BillingEvent e = testing::billing_event(caller_.entity_id(), provider_.entity_id(), quote_id);
    e.transaction = "0xfeed";
    e.verification_ref = std::string(64, 'e');
    e.amount = *AtomicAmount::parse(kU128Max);
    e.occurred_at_ns = kIssued + 5;
    EXPECT_TRUE(sign(e, provider_));
    return e;
  }

  VerificationEvent verification(const std::string& quote_id) const {
    VerificationEvent v;
    v.object = std::string(kVerificationTag);
    v.quote_id = quote_id;
    v.transaction = "0xfeed";
    v.tier = VerificationTier::confirmed(7);
    v.status = VerificationStatus::invalidated(InvalidationReason::AmountMismatch);
    v.verifier = VerifierRef{std::nullopt, "mock"};
    v.prev = std::string(64, 'd');
    v.checked_at_ns = kIssued + 1;
    v.signer = provider_.entity_id();
    v.other_fields.insert_or_assign("note", parse_json(R"({"k":"\u00e9/\u0001\"\\","\ud83d\ude00":[0]})"));
    EXPECT_TRUE(sign(v, provider_));
    return v;
  }

  // The case description handed to the oracle.
  std::string input(const std::string& quote_id) const {
    json::Object in;
    in.insert_or_assign("provider_seed", json::Value(repeat("01")));
    in.insert_or_assign("caller_seed", json::Value(repeat("02")));
    in.insert_or_assign("registry_signer", json::Value(base::hex::encode(registry_signer_.bytes())));
    json::Array quotes;
    for (const std::optional<std::string>& ih : {std::optional<std::string>("sha256:00ff"), std::optional<std::string>()}) {
      json::Object q;
      q.insert_or_assign("capability", json::Value("cap.echo"));
      q.insert_or_assign("input_hash", ih ? json::Value(*ih) : json::Value(nullptr));
      q.insert_or_assign("requirements_b64", json::Value(requirements_.to_base64()));
      q.insert_or_assign("registry", *json::to_value(registry_));
      q.insert_or_assign("issued_at_ns", json::Value(std::to_string(kIssued)));
      q.insert_or_assign("expires_at_ns", json::Value(std::to_string(kIssued + 60'000'000'000)));
      quotes.push_back(json::Value(std::move(q)));
    }
    in.insert_or_assign("quotes", json::Value(std::move(quotes)));
    in.insert_or_assign("quote_request", parse_json(R"({"capability":"cap.echo","template":)" +
                                                    base::json::to_string(json::Value(testing::kSepoliaUsdcRequirements)) +
                                                    R"(,"issued_at_ns":")" + std::to_string(kIssued) +
                                                    R"(","expires_at_ns":")" + std::to_string(kIssued + 30'000'000'000) +
                                                    R"(","nonce":")" + repeat("ab") + "\"}"));
    in.insert_or_assign("billing", parse_json(R"({"capability":"cap.echo","quote_id":")" + quote_id +
                                              R"(","transaction":"0xfeed","verification_ref":")" +
                                              std::string(64, 'e') +
                                              R"(","network":"eip155:84532","asset":"0x036CbD53842c5426634e7929541eC2318f3dCF7e",)"
                                              R"("amount":")" + kU128Max + R"(","occurred_at_ns":")" +
                                              std::to_string(kIssued + 5) + "\"}"));
    json::Object v = *parse_json(R"({"transaction":"0xfeed","confirmations":7,"reason":"amount_mismatch","endpoint":"mock"})")
                          .as_object();
    v.insert_or_assign("quote_id", json::Value(quote_id));
    v.insert_or_assign("prev", json::Value(std::string(64, 'd')));
    v.insert_or_assign("checked_at_ns", json::Value(std::to_string(kIssued + 1)));
    v.insert_or_assign("note", parse_json(R"({"k":"\u00e9/\u0001\"\\","\ud83d\ude00":[0]})"));
    in.insert_or_assign("verification", json::Value(std::move(v)));
    json::Array replay;
    for (const ReplayCase& c : replay_cases()) {
      json::Object r;
      r.insert_or_assign("scheme", json::Value(c.scheme));
      r.insert_or_assign("network", json::Value(c.network));
      r.insert_or_assign("asset", json::Value(c.asset));
      r.insert_or_assign("payload", json::Value(c.payload));
      replay.push_back(json::Value(std::move(r)));
    }
    in.insert_or_assign("replay", json::Value(std::move(replay)));
    return base::json::to_string(json::Value(std::move(in)));
  }

  static std::string repeat(std::string_view two) {
    std::string s;
    for (int i = 0; i < 32; ++i) s += two;
    return s;
  }

  // Runs the oracle once per test.
  json::Value oracle(const std::string& node, const std::string& quote_id) const {
    auto out = testing::run_node(node, "digests.mjs", input(quote_id));
    if (!out) return json::Value();
    return parse_json(*out);
  }
};

TEST_F(OracleTest, DigestsAndSignaturesAgree) {
  ZAV_REQUIRE_NODE(node);
  PaymentQuote with_input = quote("sha256:00ff");
  PaymentQuote without_input = quote(std::nullopt);
  json::Value out = oracle(node, with_input.quote_id);
  ASSERT_TRUE(out.as_object());
  EXPECT_EQ(str(out, "provider"), base::hex::encode(provider_.entity_id().bytes()));

  const json::Array& quotes = *out.find("quotes")->as_array();
  ASSERT_EQ(quotes.size(), 2u);
  const PaymentQuote* ours[] = {&with_input, &without_input};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(str(quotes[i], "terms_hash"), ours[i]->terms_hash) << i;
    EXPECT_EQ(str(quotes[i], "quote_id"), ours[i]->quote_id) << i;
    EXPECT_EQ(str(quotes[i], "signature"), base::hex::encode(ours[i]->signature->bytes)) << i;
    EXPECT_EQ(str(quotes[i], "text"), *canonical_bytes(*ours[i])) << i;
    auto read = PaymentQuote::from_json_bytes(str(quotes[i], "text"));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, *ours[i]);
  }

  // The request the oracle signed as the caller is admitted.
  const json::Value& request = *out.find("quote_request");
  EXPECT_EQ(str(request, "template_hash"), blake3_hex(testing::kSepoliaUsdcRequirements));
  auto req = QuoteRequest::from_json_bytes(str(request, "text"));
  ASSERT_TRUE(req) << req.error().to_string();
  SeenNonces seen;
  EXPECT_TRUE(admit_quote_request(*req, testing::kSepoliaUsdcRequirements, provider_.entity_id(), "cap.echo",
                                  kIssued, seen));

  BillingEvent bill = billing(with_input.quote_id);
  const json::Value& b = *out.find("billing");
  EXPECT_EQ(str(b, "idempotency_key"), bill.idempotency_key);
  EXPECT_EQ(str(b, "billing_event_id"), bill.billing_event_id);
  EXPECT_EQ(str(b, "signature"), base::hex::encode(bill.signature->bytes));
  EXPECT_EQ(str(b, "text"), *canonical_bytes(bill));
  auto read_bill = BillingEvent::from_json_bytes(str(b, "text"));
  ASSERT_TRUE(read_bill) << read_bill.error().to_string();
  EXPECT_EQ(read_bill->amount.to_canonical_string(), kU128Max);

  VerificationEvent ver = verification(with_input.quote_id);
  const json::Value& v = *out.find("verification");
  EXPECT_EQ(str(v, "signature"), base::hex::encode(ver.signature->bytes));
  EXPECT_EQ(str(v, "chain_hash"), *ver.chain_hash());

  const json::Value& reg = *out.find("registry");
  EXPECT_EQ(str(reg, "default"), default_registry_v1(registry_signer_).reference()->hash);
  EXPECT_EQ(str(reg, "production"), production_registry_v1(registry_signer_).reference()->hash);

  const json::Array& keys = *out.find("replay_keys")->as_array();
  ASSERT_EQ(keys.size(), replay_cases().size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const ReplayCase& c = replay_cases()[i];
    std::string doc = R"({"x402Version":2,"accepted":{"scheme":")" + c.scheme + R"(","network":")" + c.network +
                      R"(","amount":"1","asset":")" + c.asset + R"(","payTo":"p","maxTimeoutSeconds":1},"payload":)" +
                      c.payload + "}";
    auto carry = X402Carry<PaymentPayload>::from_bytes(doc);
    ASSERT_TRUE(carry) << carry.error().to_string();
    auto key = carry->replay_key();
    ASSERT_TRUE(key) << key.error().to_string();
    EXPECT_EQ(*key, *keys[i].as_string()) << c.scheme << " on " << c.network;
  }
}

TEST_F(OracleTest, AQuoteSignedElsewhereIsRefusedAfterAnySingleChange) {
  ZAV_REQUIRE_NODE(node);
  PaymentQuote q = quote("sha256:00ff");
  json::Value out = oracle(node, q.quote_id);
  ASSERT_TRUE(out.as_object());
  const std::string text = str((*out.find("quotes")->as_array())[0], "text");
  ASSERT_TRUE(PaymentQuote::from_json_bytes(text));

  const std::string stranger = base::hex::encode(keypair(9).entity_id().bytes());
  const std::string respaced =
      testing::requirements_carry(std::string(testing::kSepoliaUsdcRequirements) + "\n").to_base64();
  std::string flipped_sig = base::hex::encode(q.signature->bytes);
  flipped_sig[10] = flipped_sig[10] == '0' ? '1' : '0';
  std::string flipped_id = q.quote_id;
  flipped_id[0] = flipped_id[0] == '0' ? '1' : '0';
  std::string flipped_terms = q.terms_hash;
  flipped_terms[63] = flipped_terms[63] == '0' ? '1' : '0';
  using K = EnvelopeErrorKind;
  struct Mutation {
    const char* field;
    std::string from, to;
    K kind;
    std::string text_prefix;
  };
  const std::string terms = "envelope field invalid: terms_hash mismatch";
  const std::string id = "envelope field invalid: quote_id mismatch";
  const std::string sig = "envelope signature does not verify against the signer identity";
  const Mutation mutations[] = {
      {"object", "\"zav.payment.quote@1\"", "\"zav.payment.quote@9\"", K::TagMismatch,
       "envelope object tag mismatch: unsupported_version"},
      {"quote_id", q.quote_id, flipped_id, K::FieldInvalid, id},
      {"provider", base::hex::encode(q.provider.bytes()), stranger, K::FieldInvalid, id},
      {"caller", base::hex::encode(q.caller.bytes()), stranger, K::FieldInvalid, id},
      {"capability", "\"cap.echo\"", "\"cap.echO\"", K::FieldInvalid, terms},
      {"input_hash", "\"sha256:00ff\"", "\"sha256:00fe\"", K::FieldInvalid, terms},
      {"requirements", q.requirements.to_base64(), respaced, K::FieldInvalid, terms},
      {"asset_registry.version", "\"zav-default-1\"", "\"zav-default-2\"", K::FieldInvalid, terms},
      {"asset_registry.hash", q.asset_registry.hash, std::string(64, '0'), K::FieldInvalid, terms},
      {"issued_at_ns", std::to_string(kIssued), std::to_string(kIssued + 1), K::FieldInvalid, id},
      {"expires_at_ns", std::to_string(kIssued + 60'000'000'000), std::to_string(kIssued + 60'000'000'001),
       K::BadSignature, sig},
      {"terms_hash", q.terms_hash, flipped_terms, K::FieldInvalid, terms},
      {"signature", base::hex::encode(q.signature->bytes), flipped_sig, K::BadSignature, sig},
      {"an added member", "{\"asset_registry\"", "{\"added\":null,\"asset_registry\"", K::BadSignature, sig},
  };
  for (const Mutation& m : mutations) {
    std::string changed = text;
    size_t at = changed.find(m.from);
    ASSERT_NE(at, std::string::npos) << m.field;
    changed.replace(at, m.from.size(), m.to);
    auto r = PaymentQuote::from_json_bytes(changed);
    ASSERT_FALSE(r) << m.field;
    EXPECT_EQ(r.error().kind, m.kind) << m.field << ": " << r.error().to_string();
    EXPECT_TRUE(r.error().to_string().starts_with(m.text_prefix)) << m.field << ": " << r.error().to_string();
  }
}

}  // namespace
}  // namespace zav::payments
