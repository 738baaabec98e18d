// Payload authoring for a quote: the EVM authorization window and nonce,
// the mock payload's exact bytes, and signer failures.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "payments/canonical.h"
#include "payments/flow/payload_author.h"
#include "payments/payments_test_util.h"
#include "support/run.h"

namespace zav::payments {
namespace {

constexpr uint64_t kS = 1'000'000'000ULL;

PaymentQuote quote_at(uint64_t issued_s, uint64_t expires_s, std::string_view req = testing::kSepoliaUsdcRequirements) {
  return PaymentQuote::create(testing::keypair(1).entity_id(), testing::keypair(2).entity_id(), "cap", std::nullopt,
                              testing::requirements_carry(req), RegistryRef{}, issued_s * kS + 7, expires_s * kS + 9);
}

TEST(PayloadAuthor, EvmWindowAndNonce) {
  struct Case {
    uint64_t issued, expires, after, before;
  };
  const std::vector<Case> cases = {{30, 100, 0, 100}, {1000, 1600, 940, 1600}, {1000, 10000, 940, 4540}, {60, 61, 0, 61}};
  for (const Case& c : cases) {
    auto a = exact_evm_authorization_for_quote(quote_at(c.issued, c.expires), "0xA");
    EXPECT_EQ(a.valid_after, c.after) << c.issued;
    EXPECT_EQ(a.valid_before, c.before) << c.issued;
  }
  const PaymentQuote q = quote_at(1000, 1600);
  auto a = exact_evm_authorization_for_quote(q, "0xA");
  EXPECT_EQ(a.from, "0xA");
  EXPECT_EQ(a.to, "0x209693Bc6afc0C5328bA36FaF03C514EF312287C");
  EXPECT_EQ(a.value, "10000");
  EXPECT_EQ(a.nonce, "0x" + blake3_hex("zav.payments.exact_evm.nonce@1" + q.quote_id + "0xA"));
  EXPECT_EQ(exact_evm_authorization_for_quote(q, "0xA").nonce, a.nonce);
  EXPECT_NE(exact_evm_authorization_for_quote(q, "0xB").nonce, a.nonce);
  EXPECT_NE(exact_evm_authorization_for_quote(quote_at(1001, 1600), "0xA").nonce, a.nonce);
}

TEST(PayloadAuthor, PayloadsAndFailures) {
  auto rt = zav::testing::small_runtime("author", 2);
  auto run = [&](auto t) { return zav::testing::run_within(rt, base::Duration::from_secs(30), std::move(t)); };
  const zura::EntityId payer = testing::keypair(3).entity_id();

  // Mock: any scheme, no signer; "extra" copied only when carried.
  const std::string mock_req =
      R"({"scheme":"whatever","network":"mock:zav","amount":"5","asset":"musd","payTo":"p","maxTimeoutSeconds":60})";
  const PaymentQuote mq = quote_at(1000, 1600, mock_req);
  auto mock = run(author_payload(mq, payer, SignerMap{}));
  ASSERT_TRUE(mock) << mock.error();
  std::string nonce_input = "zav.payments.mock.payload_nonce@1" + mq.quote_id;
  nonce_input.append(reinterpret_cast<const char*>(payer.bytes().data()), 32);
  EXPECT_EQ(mock->bytes(), R"({"x402Version":2,"accepted":)" + mock_req + R"(,"payload":{"mock_authorization":")" +
                               base::hex::encode(payer.bytes()) + R"(","nonce":")" + blake3_hex(nonce_input) + "\"}}");

  std::atomic<int> calls{0};
  SignerMap evm{{"eip155", std::make_shared<ExternalSigner>("0x857b06519E91e3A54538791bDbb0E22373e36b66",
                                                            [&calls](base::json::Value) -> rt::Task<SignResult> {
                                                              ++calls;
                                                              co_return std::string("0x") + std::string(130, 'a');
                                                            })}};
  auto paid = run(author_payload(quote_at(1000, 1600), payer, evm));
  ASSERT_TRUE(paid) << paid.error();
  EXPECT_EQ(calls, 1);
  EXPECT_NE(paid->bytes().find(R"("extra":{"name":"USDC","version":"2"})"), std::string::npos) << paid->bytes();
  EXPECT_NE(paid->bytes().find(R"("validAfter":"940")"), std::string::npos) << paid->bytes();

  SignerMap declining{{"eip155", std::make_shared<ExternalSigner>("0x857b06519E91e3A54538791bDbb0E22373e36b66",
                                                                  [](base::json::Value) -> rt::Task<SignResult> {
                                                                    co_return base::fail(std::string("declined"));
                                                                  })}};
  auto declined = run(author_payload(quote_at(1000, 1600), payer, declining));
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error(), "settlement signer: declined");

  // An empty window is the typed-data builder's refusal, unprefixed.
  auto empty = run(author_payload(quote_at(1000, 940), payer, evm));
  ASSERT_FALSE(empty);
  EXPECT_FALSE(empty.error().starts_with("settlement signer")) << empty.error();
  EXPECT_EQ(calls, 1);

  auto xrpl_signer = std::make_shared<ExternalXrplSigner>("r", [](XrplPaymentIntent) -> rt::Task<SignResult> {
    co_return base::fail(std::string("ledger locked"));
  });
  const std::string xrpl_req =
      R"({"scheme":"exact","network":"xrpl:0","amount":"1000000","asset":"XRP","payTo":"rPT1Sjq2YGrBMTttX4GZHjKu9dyfzbpAYe","maxTimeoutSeconds":60,"extra":{"invoiceId":"inv"}})";
  auto xrpl = run(author_opaque_blob_payload("xrpl", testing::requirements_carry(xrpl_req).document(), *xrpl_signer));
  ASSERT_FALSE(xrpl);
  EXPECT_EQ(xrpl.error(), "settlement signer: ledger locked");
  auto other = run(author_opaque_blob_payload("cosmos", testing::requirements_carry(xrpl_req).document(), *xrpl_signer));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "no opaque-blob payload author for namespace `cosmos`");
}

}  // namespace
}  // namespace zav::payments
