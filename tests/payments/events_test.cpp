// Billing events with their derived identity, and verification events with
// their vocabularies and chain hash.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "payments/billing_event.h"
#include "payments/verification.h"
#include "payments_test_util.h"

namespace zav::payments {
namespace {

using testing::keypair;

class BillingTest : public ::testing::Test {
 protected:
  zura::EntityKeypair payee_ = keypair(1);
  zura::EntityKeypair payer_ = keypair(2);

  BillingEvent event() const {
    BillingEvent e = testing::billing_event(payer_.entity_id(), payee_.entity_id(), std::string(64, 'a'));
    e.transaction = "0xtx";
    e.occurred_at_ns = 1'700'000'000'000'000'000;
    return e;
  }
  std::string signed_text(BillingEvent e) const {
    EXPECT_TRUE(sign(e, payee_));
    return *canonical_bytes(e);
  }
  std::string signed_text() const { return signed_text(event()); }
  static std::string replaced(std::string text, std::string_view from, std::string_view to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  }
};

TEST_F(BillingTest, ReadWriteReadAgain) {
  std::string text = signed_text();
  auto once = BillingEvent::from_json_bytes(text);
  ASSERT_TRUE(once) << once.error().to_string();
  auto twice = BillingEvent::from_json_bytes(*canonical_bytes(*once));
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, *once);
  // Absent optional members are left out, not written as null.
  EXPECT_EQ(text.find("invocation_id"), std::string::npos);
  EXPECT_EQ(text.find("verification_ref"), std::string::npos);
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_NE(text.find(R"("amount":"10000")"), std::string::npos);
}

TEST_F(BillingTest, DerivedIdentity) {
  BillingEvent e = event();
  EXPECT_EQ(e.idempotency_key,
            transcript_hash(kIdempotencyTag, {e.payer, e.payee, e.capability, e.quote_id}));
  IdempotencyScope swapped{e.payee, e.payer, e.capability, e.quote_id};
  EXPECT_NE(swapped.key(), e.idempotency_key);
  EXPECT_EQ(e.billing_event_id, blake3_hex(std::string(kBillingEventIdTag) + e.idempotency_key));
}

TEST_F(BillingTest, FromJsonBytesRefusals) {
  const BillingEvent e = event();
  const std::string text = signed_text();
  const std::string payer = base::hex::encode(e.payer.bytes());
  const std::string payee = base::hex::encode(e.payee.bytes());
  std::string upper_id = e.billing_event_id;
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string swapped = replaced(replaced(text, payer, "PAYER"), payee, payer);
  swapped = replaced(swapped, "PAYER", payee);
  BillingEvent unsigned_event = event();
  std::string changed_id = e.billing_event_id;
  changed_id[5] = changed_id[5] == '0' ? '1' : '0';
  const std::string bad_id = "envelope field invalid: billing_event_id does not derive from the idempotency key";
  const std::string bad_key =
      "envelope field invalid: idempotency_key does not derive from the event's own {payer, payee, "
      "capability, quote} scope";
  struct Case {
    const char* what;
    std::string text;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"id changed", replaced(text, e.billing_event_id, changed_id), bad_id},
      {"id in upper case", replaced(text, e.billing_event_id, upper_id), bad_id},
      {"key changed, checked after the id", replaced(text, e.idempotency_key, std::string(64, 'b')), bad_id},
      {"payer and payee exchanged", swapped, bad_key},
      {"capability changed", replaced(text, "\"cap.echo\"", "\"cap.other\""), bad_key},
      {"amount changed", replaced(text, "\"10000\"", "\"10001\""),
       "envelope signature does not verify against the signer identity"},
      {"added member", replaced(text, "{", "{\"note\":1,"),
       "envelope signature does not verify against the signer identity"},
      {"unsigned", *canonical_bytes(unsigned_event), "envelope is unsigned"},
      {"other tag", replaced(text, "zav.billing.event@1", "zav.billing.event@7"),
       "envelope object tag mismatch: unsupported_version: zav.billing.event got @7, this build speaks @1"},
      {"amount as number", replaced(text, "\"10000\"", "10000"),
       "envelope does not canonicalize: invalid type: integer `10000`, expected a string at line 1 column "},
      {"amount with leading zero", replaced(text, "\"10000\"", "\"010000\""),
       "envelope does not canonicalize: amount `010000` is not an atomic-unit string: leading zero at line 1 column "},
      {"trailing bytes", text + "}", "envelope does not canonicalize: trailing characters at line 1 column "},
      {"missing payee", replaced(text, ",\"payee\":\"" + payee + "\"", ""),
       "envelope does not canonicalize: missing field `payee` at line 1 column "},
      {"duplicate network", replaced(text, "{", "{\"network\":\"x\","),
       "envelope does not canonicalize: duplicate field `network` at line 1 column "},
  };
  for (const Case& c : cases) {
    auto r = BillingEvent::from_json_bytes(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().to_string().starts_with(c.error_prefix))
        << c.what << ": " << r.error().to_string() << "\n  wanted " << c.error_prefix;
  }
  // Null optional members read as absent.
  std::string nulls = replaced(text, "{", R"({"invocation_id":null,"verification_ref":null,)");
  EXPECT_TRUE(BillingEvent::from_json_bytes(nulls)) << "a null member is an absent one, also when signed";
  auto plain = base::json::decode<BillingEvent>(nulls);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->invocation_id);
  EXPECT_TRUE(plain->other_fields.empty());
  EXPECT_TRUE(plain->verify_signature());
}

// ---- verification events ----

VerificationEvent verification(const zura::EntityKeypair& signer) {
  VerificationEvent v;
  v.object = std::string(kVerificationTag);
  v.quote_id = std::string(64, 'c');
  v.tier = VerificationTier::confirmed(3);
  v.status = VerificationStatus::invalidated(InvalidationReason::AmountMismatch);
  v.verifier = VerifierRef{std::nullopt, "mock"};
  v.checked_at_ns = 42;
  v.signer = signer.entity_id();
  return v;
}

TEST(VerificationEvent, JsonFormAndReading) {
  VerificationEvent v = verification(keypair(1));
  std::string text = base::json::encode(v);
  EXPECT_EQ(text, R"({"object":"zav.payment.verification@1","quote_id":")" + std::string(64, 'c') +
                      R"(","tier":{"confirmed":3},"status":{"invalidated":{"reason":"amount_mismatch"}},)"
                      R"("verifier":{"endpoint":"mock"},"checked_at_ns":42,"signer":")" +
                      base::hex::encode(v.signer.bytes()) + "\"}");
  EXPECT_EQ(*base::json::decode<VerificationEvent>(text), v);

  struct Form {
    const char* tier;
    const char* status;
  };
  for (const Form& f : {Form{R"("observed")", R"("verified")"}, Form{R"("final")", R"({"exception":{"kind":"overpayment"}})"},
                        Form{R"({"confirmed":0})", R"({"invalidated":{"reason":"reorg","x":1}})"}}) {
    std::string doc = R"({"object":"o","quote_id":"q","tier":)" + std::string(f.tier) + R"(,"status":)" +
                      f.status + R"(,"verifier":{"endpoint":"e","extra":1,"identity":null},"checked_at_ns":1,"signer":")" +
                      base::hex::encode(v.signer.bytes()) + R"(","note":{"k":1}})";
    auto read = base::json::decode<VerificationEvent>(doc);
    ASSERT_TRUE(read) << doc << ": " << read.error().to_string();
    // The unknown top-level member stays; the one inside verifier goes.
    EXPECT_EQ(*read->other_fields.find("note"), testing::parse_json(R"({"k":1})"));
    std::string back = base::json::encode(*read);
    EXPECT_EQ(back.find("extra"), std::string::npos);
    EXPECT_NE(back.find(R"("note":{"k":1})"), std::string::npos);
    EXPECT_EQ(*base::json::decode<VerificationEvent>(back), *read);
  }
}

TEST(VerificationEvent, ReadingRefusals) {
  const std::string signer = base::hex::encode(keypair(1).entity_id().bytes());
  auto doc = [&](std::string_view tier, std::string_view status, std::string_view signer_hex) {
    return R"({"object":"o","quote_id":"q","tier":)" + std::string(tier) + R"(,"status":)" +
           std::string(status) + R"(,"verifier":{"endpoint":"e"},"checked_at_ns":1,"signer":")" +
           std::string(signer_hex) + "\"}";
  };
  struct Case {
    std::string text;
    const char* error_prefix;
  };
  const Case cases[] = {
      {doc(R"({"confirmed":4294967296})", R"("verified")", signer),
       "invalid value: integer `4294967296`, expected u32"},
      {doc(R"("pending")", R"("verified")", signer),
       "unknown variant `pending`, expected one of `observed`, `confirmed`, `final`"},
      {doc(R"("confirmed")", R"("verified")", signer), "invalid type: unit variant, expected newtype variant"},
      {doc(R"({"final":1})", R"("verified")", signer), "invalid type: newtype variant, expected unit variant"},
      {doc(R"({"confirmed":1,"final":2})", R"("verified")", signer),
       "invalid value: map, expected map with a single key"},
      {doc("3", R"("verified")", signer), "expected value"},
      {doc(R"("final")", R"({"invalidated":{"reason":"Reorg"}})", signer),
       "unknown variant `Reorg`, expected one of `reorg`, `expired`, `replay`, `amount_mismatch`, `rejected`"},
      {doc(R"("final")", R"({"invalidated":{"reason":1}})", signer), "expected value"},
      {doc(R"("final")", R"({"invalidated":{}})", signer), "missing field `reason`"},
      {doc(R"("final")", R"({"exception":{"kind":"underpayment"}})", signer),
       "unknown variant `underpayment`, expected `overpayment`"},
      {doc(R"("final")", R"("invalidated")", signer), "invalid type: unit variant, expected struct variant"},
      {doc(R"("final")", R"("verified")", "abcd"), "entity_id must be 32 bytes"},
      {doc(R"("final")", R"("verified")", "zz"), "Invalid character 'z' at position 0"},
      {R"({"object":"o","quote_id":"q","tier":"final","status":"verified","checked_at_ns":1,"signer":")" + signer +
           "\"}",
       "missing field `verifier`"},
  };
  for (const Case& c : cases) {
    auto r = base::json::decode<VerificationEvent>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().to_string().starts_with(c.error_prefix))
        << r.error().to_string() << "\n  wanted " << c.error_prefix;
  }
}

TEST(VerificationEvent, ChainHash) {
  zura::EntityKeypair k = keypair(1);
  VerificationEvent v = verification(k);
  v.other_fields.insert_or_assign("a", json::Value(1));
  v.other_fields.insert_or_assign("b", json::Value(2));
  std::string h = *v.chain_hash();
  EXPECT_EQ(h, blake3_hex(*canonical_bytes(v)));
  // Member order inside other_fields is not part of it.
  std::string text = base::json::encode(v);
  text.replace(text.find(R"("a":1,"b":2)"), 11, R"("b":2,"a":1)");
  auto reordered = base::json::decode<VerificationEvent>(text);
  ASSERT_TRUE(reordered);
  EXPECT_EQ(*reordered->chain_hash(), h);
  // The signature is.
  ASSERT_TRUE(sign(v, k));
  std::string signed_hash = *v.chain_hash();
  EXPECT_NE(signed_hash, h);
  EXPECT_TRUE(verify_signature(v));
  // A float among the extra members stops it.
  v.other_fields.insert_or_assign("f", json::Value(0.25));
  EXPECT_EQ(v.chain_hash().error().to_string(),
            "floats are not representable in payment envelopes (got 0.25)");
}

TEST(VerificationEvent, VocabularyTexts) {
  EXPECT_EQ(VerificationTier::observed().to_string(), "Observed");
  EXPECT_EQ(VerificationTier::confirmed(3).to_string(), "Confirmed(3)");
  EXPECT_EQ(VerificationTier::final_tier().to_string(), "Final");
  EXPECT_EQ(to_string(InvalidationReason::AmountMismatch), "AmountMismatch");
  EXPECT_EQ(to_string(ExceptionKind::Overpayment), "Overpayment");
  struct Case {
    const char* reason;
    InvalidationReason expected;
  };
  const Case cases[] = {
      {"chain_reorg_detected", InvalidationReason::Reorg}, {"Reorg", InvalidationReason::Rejected},
      {"expired", InvalidationReason::Rejected},           {"expired_requirements", InvalidationReason::Expired},
      {"payload_replayed", InvalidationReason::Replay},    {"wrong_amount", InvalidationReason::AmountMismatch},
      {"wrong_amount ", InvalidationReason::Rejected},     {"", InvalidationReason::Rejected},
      {"unspecified", InvalidationReason::Rejected},
  };
  for (const Case& c : cases) EXPECT_EQ(from_facilitator_reason(c.reason), c.expected) << c.reason;
}

}  // namespace
}  // namespace zav::payments
