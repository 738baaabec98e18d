// Quote request admission, its refusals in order, and the nonce replay set.
#include "payments/quote_request.h"

#include <gtest/gtest.h>

#include "payments_test_util.h"

namespace zav::payments {
namespace {

using testing::keypair;

constexpr uint64_t kT0 = 1'700'000'000'000'000'000;
constexpr uint64_t kSecond = 1'000'000'000;
constexpr std::string_view kTemplate = R"({"scheme":"exact"})";
constexpr const char* kDash = "\u2014";

class AdmissionTest : public ::testing::Test {
 protected:
  zura::EntityKeypair provider_ = keypair(1);
  zura::EntityKeypair caller_ = keypair(2);
  SeenNonces seen_;

  QuoteRequest request(std::string nonce = "n-1") const {
    return QuoteRequest::create(provider_.entity_id(), caller_.entity_id(), "cap.echo", kTemplate, kT0,
                                std::move(nonce));
  }
  QuoteRequest signed_by(QuoteRequest r, const zura::EntityKeypair& k) const {
    // Sign with whatever key, even a stranger's, by naming it as the caller
    // for the moment of signing.
    zura::EntityId named = r.caller;
    r.caller = k.entity_id();
    EXPECT_TRUE(sign(r, k));
    r.caller = named;
    return r;
  }
  QuoteRequest signed_request(QuoteRequest r) const {
    EXPECT_TRUE(sign(r, caller_));
    return r;
  }
  base::Result<void, QuoteRequestError> admit(const QuoteRequest& r, uint64_t now = kT0,
                                              std::string_view templ = kTemplate) {
    return admit_quote_request(r, templ, provider_.entity_id(), "cap.echo", now, seen_);
  }
  std::string refusal(const QuoteRequest& r, uint64_t now = kT0, std::string_view templ = kTemplate) {
    auto ok = admit(r, now, templ);
    return ok ? std::string("admitted") : ok.error().to_string();
  }
};

TEST_F(AdmissionTest, AdmitsAFreshRequestOnce) {
  QuoteRequest r = signed_request(request());
  EXPECT_EQ(r.expires_at_ns, kT0 + 30 * kSecond);
  // The request as it travels.
  auto read = QuoteRequest::from_json_bytes(*canonical_bytes(r));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, r);
  EXPECT_TRUE(admit(*read));
  EXPECT_EQ(refusal(r, kT0 + kSecond),
            std::string("quote request nonce was already used ") + kDash +
                " a signed quote request is single-use; derive a new one rather than re-sending this one");
  EXPECT_EQ(seen_.size(), 1u);
  // The same nonce from another caller is another key.
  QuoteRequest theirs = request();
  theirs.caller = keypair(3).entity_id();
  ASSERT_TRUE(sign(theirs, keypair(3)));
  EXPECT_TRUE(admit(theirs));
}

TEST_F(AdmissionTest, RefusalsInOrder) {
  QuoteRequest r = request();
  auto with = [&](auto change) {
    QuoteRequest c = r;
    change(c);
    return signed_request(c);
  };
  const uint64_t expiry = r.expires_at_ns + 5 * kSecond;
  struct Case {
    const char* what;
    QuoteRequest req;
    uint64_t now;
    std::string_view templ;
    std::string error;
  };
  const Case cases[] = {
      {"other object", with([](QuoteRequest& c) { c.object = "zav.payment.quote@1"; }), kT0, kTemplate,
       "quote request envelope invalid: envelope object tag mismatch: wrong_object: expected "
       "`zav.payment.quote_request@1`, got `zav.payment.quote@1`"},
      // Checked before the signature is looked at.
      {"long nonce", request(std::string(129, 'n')), kT0, kTemplate,
       "quote request nonce is longer than the 128-byte limit"},
      {"unsigned", request(), kT0, kTemplate, "quote request envelope invalid: envelope is unsigned"},
      {"stranger's signature", signed_by(request(), keypair(9)), kT0, kTemplate,
       "quote request envelope invalid: envelope signature does not verify against the signer identity"},
      {"other provider", with([](QuoteRequest& c) { c.provider = keypair(8).entity_id(); }), kT0, kTemplate,
       "quote request is addressed to a different provider"},
      {"other capability", with([](QuoteRequest& c) { c.capability = "cap.other"; }), kT0, kTemplate,
       "quote request is for capability `cap.other`, not `cap.echo`"},
      {"other template", signed_request(request()), kT0, R"({"scheme": "exact"})",
       "quote request does not bind the template it was sent with"},
      {"upper-case template hash",
       with([](QuoteRequest& c) {
         for (char& ch : c.template_hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       }),
       kT0, kTemplate, "quote request does not bind the template it was sent with"},
      {"empty window", with([](QuoteRequest& c) { c.expires_at_ns = c.issued_at_ns; }), kT0, kTemplate,
       "quote request validity window is empty or inverted"},
      {"long life", with([](QuoteRequest& c) { c.expires_at_ns = c.issued_at_ns + 60 * kSecond + 1; }), kT0,
       kTemplate,
       std::string("quote request claims a 60000000001ns lifetime, over the 60000000000ns ceiling ") + kDash +
           " a long-lived signed request is a replayable credential"},
      {"expired", signed_request(request()), expiry, kTemplate, "quote request expired"},
      {"from the future", signed_request(request()), kT0 - 5 * kSecond - 1, kTemplate,
       "quote request is not yet valid (issued in the future beyond tolerance)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.req, c.now, c.templ), c.error) << c.what;
  }
  EXPECT_EQ(seen_.size(), 0u) << "no refusal leaves an entry";
}

TEST_F(AdmissionTest, Boundaries) {
  // A nonce of exactly 128 bytes, a 60 s window, the last instant before
  // expiry and the furthest accepted issue time.
  QuoteRequest longest = request(std::string(128, 'n'));
  longest.expires_at_ns = longest.issued_at_ns + 60 * kSecond;
  longest = signed_request(longest);
  EXPECT_TRUE(admit(longest, longest.expires_at_ns + 5 * kSecond - 1));
  EXPECT_TRUE(admit(signed_request(request("n-2")), kT0 - 5 * kSecond));
  // Saturation at the top of the clock.
  QuoteRequest late = request("n-3");
  late.issued_at_ns = UINT64_MAX - 10;
  late.expires_at_ns = UINT64_MAX;
  EXPECT_TRUE(admit(signed_request(late), UINT64_MAX - 10));
}

TEST_F(AdmissionTest, AnExpiredNonceMayComeBack) {
  QuoteRequest r = signed_request(request());
  ASSERT_TRUE(admit(r));
  QuoteRequest again = request();
  again.issued_at_ns = kT0 + 40 * kSecond;
  again.expires_at_ns = again.issued_at_ns + 30 * kSecond;
  again = signed_request(again);
  EXPECT_TRUE(admit(again, again.issued_at_ns));
  EXPECT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_.count_for(caller_.entity_id()), 1u);
}

TEST(SeenNonces, CallerShareAndCapacity) {
  SeenNonces seen;
  constexpr uint64_t kExpiry = 1000;
  auto caller = [](size_t i) {
    std::array<uint8_t, 32> b{};
    b[0] = static_cast<uint8_t>(i);
    b[1] = static_cast<uint8_t>(i >> 8);
    return zura::EntityId(b);
  };
  for (size_t i = 0; i < SeenNonces::kShare; ++i)
    ASSERT_TRUE(seen.admit(caller(0), std::to_string(i), kExpiry, 0));
  auto share = seen.admit(caller(0), "one more", kExpiry, 0);
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error().to_string(),
            std::string("this caller already holds its share (6250) of the provider's quote-request replay "
                        "guard ") +
                kDash + " refusing rather than letting one identity take issuance away from every other");
  EXPECT_TRUE(seen.admit(caller(1), "0", kExpiry, 0));

  // Fill the set with sixteen callers' shares; the earliest entry expires
  // at 10.
  SeenNonces full;
  ASSERT_TRUE(full.admit(caller(99), "first", 10, 0));
  for (size_t c = 0; c < 16; ++c) {
    for (size_t i = 0; i < SeenNonces::kShare && full.size() < SeenNonces::kCapacity; ++i)
      ASSERT_TRUE(full.admit(caller(c), std::to_string(i), kExpiry, 0));
  }
  ASSERT_EQ(full.size(), SeenNonces::kCapacity);
  auto refused = full.admit(caller(200), "x", kExpiry, 9);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            std::string("the provider's quote-request replay guard is at capacity (100000) ") + kDash +
                " refusing rather than forgetting a nonce that is still presentable");
  EXPECT_EQ(full.size(), SeenNonces::kCapacity) << "nothing unexpired was dropped";
  // Once the earliest entry has expired, a sweep makes room.
  EXPECT_TRUE(full.admit(caller(200), "x", kExpiry, 10));
  EXPECT_EQ(full.size(), SeenNonces::kCapacity);
  EXPECT_EQ(full.count_for(caller(99)), 0u);
}

TEST(SeenNonces, SweepDropsOnlyExpiredEntriesAndRecounts) {
  SeenNonces seen;
  zura::EntityId a = testing::keypair(1).entity_id();
  zura::EntityId b = testing::keypair(2).entity_id();
  ASSERT_TRUE(seen.admit(a, "1", 10, 0));
  ASSERT_TRUE(seen.admit(a, "2", 20, 0));
  ASSERT_TRUE(seen.admit(b, "1", 10, 0));
  seen.sweep(9);
  EXPECT_EQ(seen.size(), 3u);
  seen.sweep(10);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.count_for(a), 1u);
  EXPECT_EQ(seen.count_for(b), 0u);
  // A still-present entry is refused until its expiry, then refreshed.
  EXPECT_FALSE(seen.admit(a, "2", 40, 19));
  EXPECT_TRUE(seen.admit(a, "2", 40, 20));
  EXPECT_EQ(seen.count_for(a), 1u);
}

}  // namespace
}  // namespace zav::payments
