// Payment quotes (digests, integrity, reading) and pricing terms.
#include "payments/quote.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/hex.h"
#include "payments/terms.h"
#include "payments_test_util.h"

namespace zav::payments {
namespace {

using testing::keypair;

class QuoteTest : public ::testing::Test {
 protected:
  zura::EntityKeypair provider_ = keypair(1);
  zura::EntityKeypair caller_ = keypair(2);
  AssetRegistry registry_ = default_registry_v1(provider_.entity_id());

  PaymentQuote quote(std::optional<std::string> input_hash = "in-1") const {
    return PaymentQuote::create(provider_.entity_id(), caller_.entity_id(), "cap.echo", std::move(input_hash),
                                testing::requirements_carry(), *registry_.reference(),
                                1'700'000'000'000'000'000, 1'700'000'060'000'000'000);
  }
  PaymentQuote signed_quote() const {
    PaymentQuote q = quote();
    EXPECT_TRUE(sign(q, provider_));
    return q;
  }
  std::string signed_text() const { return *canonical_bytes(signed_quote()); }

  // The signed quote's text with one piece replaced.
  std::string edited(std::string_view from, std::string_view to) const {
    std::string text = signed_text();
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  }
};

TEST_F(QuoteTest, CreateSignWriteReadRoundTrip) {
  PaymentQuote q = signed_quote();
  EXPECT_TRUE(q.check_integrity());
  auto back = PaymentQuote::from_json_bytes(*canonical_bytes(q));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, q);
  EXPECT_EQ(back->requirements.bytes(), testing::kSepoliaUsdcRequirements);
}

TEST_F(QuoteTest, DigestsAndWhatTheyCover) {
  PaymentQuote q = quote();
  EXPECT_EQ(q.terms_hash, derive_terms_hash("cap.echo", std::string("in-1"), testing::kSepoliaUsdcRequirements,
                                            q.asset_registry));
  EXPECT_EQ(q.quote_id, derive_quote_id(q.provider, q.caller, q.terms_hash, q.issued_at_ns));
  // No input hash and an empty one hash alike.
  EXPECT_EQ(quote(std::nullopt).terms_hash, quote("").terms_hash);
  EXPECT_NE(quote(std::nullopt).terms_hash, q.terms_hash);
  // The terms hash covers no party and no time; the quote id does.
  PaymentQuote other = PaymentQuote::create(caller_.entity_id(), provider_.entity_id(), "cap.echo", "in-1",
                                            testing::requirements_carry(), q.asset_registry, 5, 6);
  EXPECT_EQ(other.terms_hash, q.terms_hash);
  EXPECT_NE(other.quote_id, q.quote_id);
  // The requirement's exact bytes count, not its content.
  std::string spaced = std::string(testing::kSepoliaUsdcRequirements) + " ";
  PaymentQuote reencoded = PaymentQuote::create(q.provider, q.caller, q.capability, q.input_hash,
                                                testing::requirements_carry(spaced), q.asset_registry,
                                                q.issued_at_ns, q.expires_at_ns);
  EXPECT_EQ(reencoded.requirements.document(), q.requirements.document());
  EXPECT_NE(reencoded.terms_hash, q.terms_hash);
}

TEST_F(QuoteTest, IntegrityChecksInOrder) {
  PaymentQuote q = quote();
  PaymentQuote empty = q;
  empty.expires_at_ns = empty.issued_at_ns;
  EXPECT_EQ(empty.check_integrity().error().to_string(),
            "envelope field invalid: quote expires before (or at) issuance");
  PaymentQuote upper = q;
  for (char& c : upper.terms_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(upper.check_integrity().error().to_string(),
            "envelope field invalid: terms_hash mismatch: envelope says " + upper.terms_hash +
                ", content derives " + q.terms_hash);
  PaymentQuote later = q;
  later.issued_at_ns += 1;
  EXPECT_EQ(later.check_integrity().error().to_string(),
            "envelope field invalid: quote_id mismatch: envelope says " + q.quote_id + ", content derives " +
                derive_quote_id(q.provider, q.caller, q.terms_hash, later.issued_at_ns));
}

TEST_F(QuoteTest, FromJsonBytesRefusals) {
  const PaymentQuote q = signed_quote();
  const std::string other_registry = production_registry_v1(provider_.entity_id()).reference()->hash;
  const std::string other_req = testing::requirements_carry(std::string(testing::kSepoliaUsdcRequirements) + " ")
                                    .to_base64();
  const std::string stranger = base::hex::encode(keypair(9).entity_id().bytes());
  struct Case {
    const char* what;
    std::string text;
    std::string error_prefix;
  };
  const std::string terms_mismatch = "envelope field invalid: terms_hash mismatch: envelope says " + q.terms_hash;
  const std::string id_mismatch = "envelope field invalid: quote_id mismatch: envelope says " + q.quote_id;
  const std::string bad_sig = "envelope signature does not verify against the signer identity";
  const Case cases[] = {
      {"capability", edited("\"cap.echo\"", "\"cap.other\""), terms_mismatch},
      {"input hash", edited("\"in-1\"", "\"in-2\""), terms_mismatch},
      {"requirement bytes", edited(q.requirements.to_base64(), other_req), terms_mismatch},
      {"registry hash", edited(q.asset_registry.hash, other_registry), terms_mismatch},
      {"registry version", edited("zav-default-1", "zav-default-2"), terms_mismatch},
      {"caller", edited(base::hex::encode(q.caller.bytes()), stranger), id_mismatch},
      {"provider", edited(base::hex::encode(q.provider.bytes()), stranger), id_mismatch},
      {"issued at", edited("1700000000000000000", "1700000000000000001"), id_mismatch},
      {"expires at", edited("1700000060000000000", "1700000060000000001"), bad_sig},
      {"equal window", edited("1700000060000000000", "1700000000000000000"),
       "envelope field invalid: quote expires before (or at) issuance"},
      {"extension", edited("{\"asset_registry\"", "{\"added\":true,\"asset_registry\""), bad_sig},
      {"unsigned", *canonical_bytes(quote()), "envelope is unsigned"},
      {"version 2", edited("zav.payment.quote@1", "zav.payment.quote@2"),
       "envelope object tag mismatch: unsupported_version: zav.payment.quote got @2, this build speaks @1"},
      {"wrong object", edited("zav.payment.quote@1", "zav.pricing.terms@1"),
       "envelope object tag mismatch: wrong_object: expected `zav.payment.quote@1`, got `zav.pricing.terms@1`"},
      {"missing terms hash", edited(",\"terms_hash\":\"" + q.terms_hash + "\"", ""),
       "envelope does not canonicalize: missing field `terms_hash` at line 1 column "},
      {"duplicate quote id", edited("{", "{\"quote_id\":\"x\","),
       "envelope does not canonicalize: duplicate field `quote_id` at line 1 column "},
      {"short provider", edited(base::hex::encode(q.provider.bytes()), "abcd"),
       "envelope does not canonicalize: entity_id must be 32 bytes at line 1 column "},
      {"time as text", edited("1700000000000000000", "\"1700000000000000000\""),
       "envelope does not canonicalize: invalid type: string \"1700000000000000000\", expected u64"},
      {"requirements not base64", edited(q.requirements.to_base64(), "not base64!"),
       "envelope does not canonicalize: x402 carry is not valid base64: "},
      {"requirements invalid", edited(q.requirements.to_base64(), base::base64::encode(std::string("{}"))),
       "envelope does not canonicalize: x402 document is not UTF-8 JSON: PaymentRequirements: missing field"},
      {"trailing bytes", signed_text() + " x", "envelope does not canonicalize: trailing characters"},
      {"a float", edited("{\"asset_registry\"", "{\"f\":0.5,\"asset_registry\""),
       "floats are not representable in payment envelopes (got 0.5)"},
  };
  for (const Case& c : cases) {
    auto r = PaymentQuote::from_json_bytes(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().to_string().starts_with(c.error_prefix))
        << c.what << ": " << r.error().to_string() << "\n  wanted " << c.error_prefix;
  }
}

TEST_F(QuoteTest, ExtensionFieldsSurviveAndAreSigned) {
  PaymentQuote q = quote();
  q.extensions.insert_or_assign("zz_note", testing::parse_json(R"({"k":[1,"two"]})"));
  ASSERT_TRUE(sign(q, provider_));
  auto once = PaymentQuote::from_json_bytes(*canonical_bytes(q));
  ASSERT_TRUE(once) << once.error().to_string();
  auto twice = PaymentQuote::from_json_bytes(*canonical_bytes(*once));
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice->extensions.find("zz_note"), testing::parse_json(R"({"k":[1,"two"]})"));
  PaymentQuote dropped = *twice;
  dropped.extensions = {};
  EXPECT_EQ(dropped.verify_signature().error().kind, EnvelopeErrorKind::BadSignature);
}

TEST_F(QuoteTest, PricingTerms) {
  std::vector<X402Carry<PaymentRequirements>> accepts{testing::requirements_carry()};
  auto terms = PricingTerms::build(provider_.entity_id(), "cap.echo", accepts, registry_);
  ASSERT_TRUE(terms) << terms.error().to_string();
  std::string text = *terms->to_canonical_json();
  auto back = PricingTerms::from_json(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, *terms);
  EXPECT_EQ(back->asset_registry, *registry_.reference());
  EXPECT_EQ(back->accepts.front().bytes(), testing::kSepoliaUsdcRequirements);

  // An offer the registry does not list is refused.
  auto unlisted = PricingTerms::build(provider_.entity_id(), "cap.echo", accepts,
                                      production_registry_v1(provider_.entity_id()));
  EXPECT_EQ(unlisted.error().kind, RegistryErrorKind::AssetNotListed);

  std::string as_quote = text;
  as_quote.replace(as_quote.find("zav.pricing.terms@1"), 19, "zav.payment.quote@1");
  EXPECT_EQ(PricingTerms::from_json(as_quote).error().to_string(),
            "envelope object tag mismatch: wrong_object: expected `zav.pricing.terms@1`, got `zav.payment.quote@1`");
  std::string no_accepts = text;
  size_t at = no_accepts.find("\"accepts\":[");
  no_accepts.erase(at, no_accepts.find(']', at) + 2 - at);
  EXPECT_TRUE(PricingTerms::from_json(no_accepts).error().to_string().starts_with(
      "envelope does not canonicalize: missing field `accepts`"))
      << no_accepts;
}

}  // namespace
}  // namespace zav::payments
