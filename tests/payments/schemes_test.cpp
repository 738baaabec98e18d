// The exact-scheme signing inputs and payload objects for EVM, Solana and
// XRPL networks, with every refusal text.
#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "payments/x402/schemes/exact_evm.h"
#include "payments/x402/schemes/exact_svm.h"
#include "payments/x402/schemes/exact_xrpl.h"
#include "payments_test_util.h"

namespace zav::payments {
namespace {

constexpr const char* kDash = "\u2014";

PaymentRequirements requirements(std::string_view scheme, std::string_view network,
                                 std::string_view asset, std::optional<std::string_view> extra,
                                 std::string_view amount = "10000") {
  PaymentRequirements r;
  r.scheme = scheme;
  r.network = network;
  r.amount = amount;
  r.asset = asset;
  r.pay_to = "0x209693Bc6afc0C5328bA36FaF03C514EF312287C";
  r.max_timeout_seconds = 60;
  if (extra) r.extra = testing::parse_json(*extra);
  return r;
}

ExactEvmAuthorization authorization() {
  return {"0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A", "0x209693Bc6afc0C5328bA36FaF03C514EF312287C",
          "10000", "0x" + std::string(64, 'a'), 100, 200};
}

constexpr std::string_view kUsdc = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";
constexpr std::string_view kDomain = R"({"name":"USDC","version":"2"})";

TEST(ExactEvm, TypedDataDocument) {
  auto td = exact_evm::typed_data(requirements("exact", "eip155:84532", kUsdc, kDomain), authorization());
  ASSERT_TRUE(td) << td.error();
  EXPECT_EQ(base::json::to_string(*td),
            R"({"domain":{"chainId":84532,"name":"USDC","verifyingContract":"0x036CbD53842c5426634e7929541eC2318f3dCF7e","version":"2"},)"
            R"("message":{"from":"0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A","nonce":"0x)" +
                std::string(64, 'a') +
                R"(","to":"0x209693Bc6afc0C5328bA36FaF03C514EF312287C","validAfter":"100","validBefore":"200","value":"10000"},)"
                R"("primaryType":"TransferWithAuthorization",)"
                R"("types":{"EIP712Domain":[{"name":"name","type":"string"},{"name":"version","type":"string"},)"
                R"({"name":"chainId","type":"uint256"},{"name":"verifyingContract","type":"address"}],)"
                R"("TransferWithAuthorization":[{"name":"from","type":"address"},{"name":"to","type":"address"},)"
                R"({"name":"value","type":"uint256"},{"name":"validAfter","type":"uint256"},)"
                R"({"name":"validBefore","type":"uint256"},{"name":"nonce","type":"bytes32"}]}})");
  for (const char* network : {"eip155:+8453", "eip155:08453"}) {
    auto alt = exact_evm::typed_data(requirements("exact", network, kUsdc, kDomain), authorization());
    ASSERT_TRUE(alt) << network;
    EXPECT_EQ(*alt->find("domain")->find("chainId")->as_u64(), 8453u);
  }
  // An empty domain name is a name.
  EXPECT_TRUE(exact_evm::typed_data(requirements("exact", "eip155:1", kUsdc, R"({"name":"","version":""})"),
                                    authorization()));
}

TEST(ExactEvm, TypedDataRefusals) {
  ExactEvmAuthorization auth = authorization();
  ExactEvmAuthorization shouting = auth;
  shouting.to = "0x209693BC6AFC0C5328BA36FAF03C514EF312287C";
  ExactEvmAuthorization cheaper = auth;
  cheaper.value = "9999";
  ExactEvmAuthorization closed = auth;
  closed.valid_after = closed.valid_before = 100;
  struct Case {
    PaymentRequirements req;
    ExactEvmAuthorization auth;
    std::string error;
  };
  const Case cases[] = {
      {requirements("mock", "eip155:1", kUsdc, kDomain), auth, "exact-EVM authoring got scheme `mock`"},
      {requirements("exact", "eip155", kUsdc, kDomain), auth, "network `eip155` is not CAIP-2"},
      {requirements("exact", "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp", kUsdc, kDomain), auth,
       "exact-EVM authoring needs an eip155 network, got `solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp`"},
      {requirements("exact", "eip155:", kUsdc, kDomain), auth, "eip155 reference `` is not a chain id"},
      {requirements("exact", "eip155:-1", kUsdc, kDomain), auth, "eip155 reference `-1` is not a chain id"},
      {requirements("exact", "eip155:++1", kUsdc, kDomain), auth, "eip155 reference `++1` is not a chain id"},
      {requirements("exact", "eip155:18446744073709551616", kUsdc, kDomain), auth,
       "eip155 reference `18446744073709551616` is not a chain id"},
      {requirements("exact", "eip155:1", kUsdc, std::nullopt), auth,
       std::string("exact-EVM requirements carry no `extra` ") + kDash +
           " the EIP-712 domain needs the token's {name, version}"},
      {requirements("exact", "eip155:1", kUsdc, "[]"), auth,
       "requirements.extra.name (EIP-712 domain name) missing"},
      {requirements("exact", "eip155:1", kUsdc, R"({"name":1})"), auth,
       "requirements.extra.name (EIP-712 domain name) missing"},
      {requirements("exact", "eip155:1", kUsdc, R"({"name":"USDC"})"), auth,
       "requirements.extra.version (EIP-712 domain version) missing"},
      {requirements("exact", "eip155:1", kUsdc, kDomain), shouting,
       "authorization recipient differs from requirements.payTo"},
      {requirements("exact", "eip155:1", kUsdc, kDomain), cheaper,
       "authorization value differs from requirements.amount"},
      {requirements("exact", "eip155:1", kUsdc, kDomain), closed,
       "authorization validity window is empty: validAfter (100) >= validBefore (100)"},
  };
  for (const Case& c : cases) {
    auto td = exact_evm::typed_data(c.req, c.auth);
    ASSERT_FALSE(td) << c.error;
    EXPECT_EQ(td.error(), c.error);
  }
}

TEST(ExactEvm, PayloadObjectIsVerbatim) {
  EXPECT_EQ(base::json::to_string(exact_evm::payload_object(authorization(), "0xSIG")),
            R"({"authorization":{"from":"0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A","nonce":"0x)" +
                std::string(64, 'a') +
                R"(","to":"0x209693Bc6afc0C5328bA36FaF03C514EF312287C","validAfter":"100","validBefore":"200",)"
                R"("value":"10000"},"signature":"0xSIG"})");
}

constexpr std::string_view kSolana = "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp";

TEST(ExactSvm, TransferIntent) {
  auto intent = exact_svm::transfer_intent(requirements("exact", kSolana, "MINT", R"({"feePayer":"FEE"})"));
  ASSERT_TRUE(intent) << intent.error();
  EXPECT_EQ(base::json::encode(*intent),
            R"({"network":"solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp","mint":"MINT",)"
            R"("pay_to":"0x209693Bc6afc0C5328bA36FaF03C514EF312287C","amount":"10000","fee_payer":"FEE","memo":null})");
  std::string memo(256, 'm');
  auto with_memo = exact_svm::transfer_intent(
      requirements("exact", kSolana, "MINT", R"({"feePayer":"FEE","memo":")" + memo + "\"}"));
  ASSERT_TRUE(with_memo);
  EXPECT_EQ(with_memo->memo, memo);

  struct Case {
    PaymentRequirements req;
    std::string error;
  };
  const Case cases[] = {
      {requirements("upto", kSolana, "M", "{}"), "exact-SVM authoring got scheme `upto`"},
      {requirements("exact", "solana:", "M", "{}"),
       "exact-SVM authoring needs a CAIP-2 solana network (`solana:<reference>`), got `solana:`"},
      {requirements("exact", "eip155:1", "M", "{}"),
       "exact-SVM authoring needs a CAIP-2 solana network (`solana:<reference>`), got `eip155:1`"},
      {requirements("exact", kSolana, "M", std::nullopt),
       std::string("exact-SVM requirements carry no `extra` ") + kDash +
           " the spec requires extra.feePayer (the facilitator account sponsoring transaction fees)"},
      {requirements("exact", kSolana, "M", R"({"feePayer":""})"),
       "requirements.extra.feePayer (spec-required fee sponsor) missing"},
      {requirements("exact", kSolana, "M", R"({"feePayer":7})"),
       "requirements.extra.feePayer (spec-required fee sponsor) missing"},
      {requirements("exact", kSolana, "M", R"({"feePayer":"F","memo":null})"),
       "requirements.extra.memo must be a string"},
      {requirements("exact", kSolana, "M", R"({"feePayer":"F","memo":")" + memo + "m\"}"),
       "requirements.extra.memo is 257 bytes; the spec caps it at 256"},
  };
  for (const Case& c : cases) {
    auto r = exact_svm::transfer_intent(c.req);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ExactSvm, PayloadObjectChecksBase64) {
  EXPECT_EQ(base::json::to_string(*exact_svm::payload_object("AAEC")), R"({"transaction":"AAEC"})");
  EXPECT_EQ(exact_svm::payload_object("").error(), "exact-SVM wallet returned an empty transaction");
  EXPECT_EQ(exact_svm::payload_object("abc").error(),
            "exact-SVM wallet returned a non-base64 transaction: Invalid padding");
  EXPECT_EQ(exact_svm::payload_object("ab!c").error(),
            "exact-SVM wallet returned a non-base64 transaction: Invalid symbol 33, offset 2.");
  EXPECT_EQ(exact_svm::payload_object("abcde").error(),
            "exact-SVM wallet returned a non-base64 transaction: Invalid input length: 5");
  EXPECT_TRUE(exact_svm::payload_object("QUJ=").error().starts_with(
      "exact-SVM wallet returned a non-base64 transaction: Invalid last symbol 74, offset 2"));
}

TEST(ExactXrpl, PaymentIntent) {
  auto intent = exact_xrpl::payment_intent(
      requirements("exact", "xrpl:0", "XRP", R"({"invoiceId":"Q","sourceTag":12,"destinationTag":null})"));
  ASSERT_TRUE(intent) << intent.error();
  EXPECT_EQ(base::json::encode(*intent),
            R"({"network":"xrpl:0","asset":"XRP","pay_to":"0x209693Bc6afc0C5328bA36FaF03C514EF312287C",)"
            R"("amount":"10000","invoice_id":"Q","destination_tag":null,"source_tag":12})");
  auto max_tag = exact_xrpl::payment_intent(
      requirements("exact", "xrpl:0", "XRP", R"({"invoiceId":"Q","destinationTag":4294967295})"));
  ASSERT_TRUE(max_tag);
  EXPECT_EQ(max_tag->destination_tag, 4294967295u);

  const std::string iou = std::string(" ") + kDash + " see ";
  struct Case {
    PaymentRequirements req;
    std::string error;
  };
  const Case cases[] = {
      {requirements("mock", "xrpl:0", "XRP", "{}"), "exact-XRPL authoring got scheme `mock`"},
      {requirements("exact", "xrpl:", "XRP", "{}"),
       "exact-XRPL authoring needs a CAIP-2 xrpl network (`xrpl:<reference>`), got `xrpl:`"},
      {requirements("exact", "xrpl:0", "XRP", std::nullopt),
       std::string("exact-XRPL requirements carry no `extra` ") + kDash +
           " the pinned scheme requires extra.invoiceId (the quote-binding invoice)"},
      {requirements("exact", "xrpl:0", "xrp", R"({"invoiceId":"Q"})"),
       "exact-XRPL is XRP-only pending the IOU amount-domain review (asset `xrp`)" + iou},
      {requirements("exact", "xrpl:0", "XRP", R"({"invoiceId":"Q","issuer":null})"),
       "exact-XRPL is XRP-only pending the IOU amount-domain review (asset `XRP`, issuer present)" + iou},
      {requirements("exact", "xrpl:0", "XRP", R"({"invoiceId":"Q"})", "010"),
       "exact-XRPL amount (drops): amount `010` is not an atomic-unit string: leading zero"},
      {requirements("exact", "xrpl:0", "XRP", R"({"invoiceId":""})"),
       "requirements.extra.invoiceId (spec-required quote binding) missing"},
      {requirements("exact", "xrpl:0", "XRP", R"({"invoiceId":"Q","destinationTag":4294967296})"),
       "requirements.extra.destinationTag must be a u32 tag"},
      {requirements("exact", "xrpl:0", "XRP", R"({"invoiceId":"Q","destinationTag":-1})"),
       "requirements.extra.destinationTag must be a u32 tag"},
      {requirements("exact", "xrpl:0", "XRP", R"({"invoiceId":"Q","sourceTag":"5"})"),
       "requirements.extra.sourceTag must be a u32 tag"},
      {requirements("exact", "xrpl:0", "XRP", R"({"invoiceId":"Q","sourceTag":5.0})"),
       "requirements.extra.sourceTag must be a u32 tag"},
  };
  for (const Case& c : cases) {
    auto r = exact_xrpl::payment_intent(c.req);
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error() << "\n  wanted " << c.error;
  }
}

TEST(ExactXrpl, PayloadObjectChecksHex) {
  EXPECT_EQ(base::json::to_string(*exact_xrpl::payload_object("12aB")), R"({"signedTxBlob":"12aB"})");
  EXPECT_EQ(exact_xrpl::payload_object("").error(), "exact-XRPL wallet returned an empty transaction blob");
  EXPECT_EQ(exact_xrpl::payload_object("abc").error(),
            "exact-XRPL wallet returned a non-hex transaction blob: Odd number of digits");
  EXPECT_EQ(exact_xrpl::payload_object("abcg").error(),
            "exact-XRPL wallet returned a non-hex transaction blob: Invalid character 'g' at position 3");
}

}  // namespace
}  // namespace zav::payments
