// The asset registry: built-in revisions, their references, and holding
// offered requirements against them.
#include "payments/registry.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "payments_test_util.h"

namespace zav::payments {
namespace {

constexpr const char* kDash = "\u2014";

PaymentRequirements offer(std::string_view network, std::string_view asset,
                          std::optional<std::string_view> extra) {
  PaymentRequirements r;
  r.scheme = "exact";
  r.network = network;
  r.amount = "1";
  r.asset = asset;
  r.pay_to = "p";
  r.max_timeout_seconds = 1;
  if (extra) r.extra = testing::parse_json(*extra);
  return r;
}

constexpr std::string_view kBase = "eip155:8453";
constexpr std::string_view kBaseUsdc = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";

class RegistryTest : public ::testing::Test {
 protected:
  zura::EntityId signer_ = testing::keypair(7).entity_id();
  AssetRegistry dev_ = default_registry_v1(signer_);
  AssetRegistry prod_ = production_registry_v1(signer_);
};

TEST_F(RegistryTest, BuiltInRevisions) {
  EXPECT_EQ(dev_.version(), "zav-default-1");
  EXPECT_EQ(prod_.version(), "zav-production-1");
  std::vector<std::string> dev_ids, prod_ids;
  for (const auto& e : dev_.assets()) dev_ids.push_back(e.id.as_str());
  for (const auto& e : prod_.assets()) prod_ids.push_back(e.id.as_str());
  EXPECT_EQ(dev_ids, (std::vector<std::string>{
                         "mock:zav/token:musd", "eip155:84532/erc20:0x036CbD53842c5426634e7929541eC2318f3dCF7e",
                         "eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",
                         "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp/token:EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",
                         "xrpl:0/slip44:144"}));
  EXPECT_EQ(prod_ids, std::vector<std::string>(dev_ids.begin() + 2, dev_ids.end()));
  for (const auto& e : dev_.assets()) EXPECT_EQ(e.decimals, 6);
}

TEST_F(RegistryTest, ReferenceIsTheDigestOfTheCanonicalTable) {
  std::string hex = base::hex::encode(signer_.bytes());
  std::string canonical = *canonical_string(prod_.to_json());
  EXPECT_EQ(canonical,
            R"j({"assets":[{"decimals":6,"display_name":"USDC (Base)","eip712_name":"USDC","eip712_version":"2",)j"
            R"j("id":"eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913","symbol":"USDC",)j"
            R"j("x402_asset":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913"},)j"
            R"j({"decimals":6,"display_name":"USDC (Solana SPL)",)j"
            R"j("id":"solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp/token:EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",)j"
            R"j("symbol":"USDC","x402_asset":"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v"},)j"
            R"j({"decimals":6,"display_name":"XRP (XRP Ledger)","id":"xrpl:0/slip44:144","symbol":"XRP","x402_asset":"XRP"}],)j"
            R"j("signer":")j" + hex + R"j(","version":"zav-production-1"})j");
  RegistryRef ref = *prod_.reference();
  EXPECT_EQ(ref.version, "zav-production-1");
  EXPECT_EQ(ref.hash, blake3_hex(canonical));
  EXPECT_EQ(ref, *production_registry_v1(signer_).reference());
  EXPECT_NE(ref.hash, production_registry_v1(testing::keypair(8).entity_id()).reference()->hash);
  EXPECT_NE(ref.hash, dev_.reference()->hash);

  // Only a float among the extra members can stop it.
  json::Object extra;
  extra.insert_or_assign("weight", json::Value(1.5));
  AssetRegistry odd("r", {}, signer_, std::nullopt, extra);
  EXPECT_EQ(odd.reference().error().to_string(),
            "registry canonicalization failed: floats are not representable in payment envelopes (got 1.5)");
}

TEST_F(RegistryTest, CheckRequirements) {
  struct Case {
    const AssetRegistry* registry;
    PaymentRequirements req;
    std::string error;  // empty: accepted
  };
  const std::string usdc_domain = R"({"name":"USDC","version":"2"})";
  const Case cases[] = {
      {&dev_, offer(kBase, kBaseUsdc, usdc_domain), ""},
      {&dev_, offer("solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp", "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",
                    std::nullopt),
       ""},
      {&dev_, offer("xrpl:0", "XRP", std::nullopt), ""},
      {&dev_, offer("mock:zav", "musd", std::nullopt), ""},
      {&prod_, offer("mock:zav", "musd", std::nullopt),
       std::string("asset `musd` on `mock:zav` is not in registry zav-production-1 ") + kDash +
           " unregistered assets are hard-rejected on the money path"},
      {&dev_, offer(kBase, "0x833589fcd6edb6e08f4c7c32d4f71b54bda02913", usdc_domain),
       std::string("asset `0x833589fcd6edb6e08f4c7c32d4f71b54bda02913` on `eip155:8453` is not in "
                   "registry zav-default-1 ") +
           kDash + " unregistered assets are hard-rejected on the money path"},
      {&dev_, offer(kBase, kBaseUsdc, std::nullopt),
       std::string("EIP-712 domain name mismatch for `eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913`: "
                   "declared `<absent>`, registry zav-default-1 pins `USDC` ") +
           kDash + " the signing domain must be one this registry vouched for"},
      {&dev_, offer(kBase, kBaseUsdc, R"({"name":"USD Coin","version":"2"})"),
       std::string("EIP-712 domain name mismatch for `eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913`: "
                   "declared `USD Coin`, registry zav-default-1 pins `USDC` ") +
           kDash + " the signing domain must be one this registry vouched for"},
      {&dev_, offer(kBase, kBaseUsdc, R"({"name":"USDC"})"),
       std::string("EIP-712 domain version mismatch for `eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913`: "
                   "declared `<absent>`, registry zav-default-1 pins `2` ") +
           kDash + " the signing domain must be one this registry vouched for"},
      {&dev_, offer(kBase, kBaseUsdc, R"({"name":"USDC","version":2})"),
       std::string("EIP-712 domain version mismatch for `eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913`: "
                   "declared `<absent>`, registry zav-default-1 pins `2` ") +
           kDash + " the signing domain must be one this registry vouched for"},
      {&dev_, offer("xrpl:0", "XRP", R"({"decimals":7})"),
       std::string("decimals mismatch for `xrpl:0/slip44:144`: declared 7, registry zav-default-1 says 6 ") +
           kDash + " present-and-mismatched hard-rejects"},
      {&dev_, offer("xrpl:0", "XRP", R"({"decimals":300})"),
       std::string("decimals mismatch for `xrpl:0/slip44:144`: declared 255, registry zav-default-1 says 6 ") +
           kDash + " present-and-mismatched hard-rejects"},
      {&dev_, offer("xrpl:0", "XRP", R"({"decimals":6})"), ""},
      {&dev_, offer("xrpl:0", "XRP", R"({"decimals":"7"})"), ""},
      {&dev_, offer("xrpl:0", "XRP", R"({"decimals":7.0})"), ""},
      {&dev_, offer("xrpl:0", "XRP", R"({"decimals":-7})"), ""},
      {&dev_, offer("xrpl:0", "XRP", R"({"decimals":null})"), ""},
      // Decimals are checked before the domain.
      {&dev_, offer(kBase, kBaseUsdc, R"({"decimals":18})"),
       std::string("decimals mismatch for `eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913`: "
                   "declared 18, registry zav-default-1 says 6 ") +
           kDash + " present-and-mismatched hard-rejects"},
      {&dev_, offer("eip155", kBaseUsdc, std::nullopt),
       "registry canonicalization failed: x402 document failed validation: PaymentRequirements.network: "
       "CAIP-2 chain id `eip155` is malformed: missing `:`"},
  };
  for (const Case& c : cases) {
    auto r = c.registry->check_requirements(c.req);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.req.network << " " << c.req.asset << ": " << r.error().to_string();
      EXPECT_EQ(r->x402_asset, c.req.asset);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(RegistryRef, JsonForm) {
  auto ref = base::json::decode<RegistryRef>(R"({"hash":"ab","version":"zav-default-1","note":1})");
  ASSERT_TRUE(ref);
  EXPECT_EQ(base::json::encode(*ref), R"({"version":"zav-default-1","hash":"ab"})");
  EXPECT_EQ(base::json::decode<RegistryRef>(R"({"version":"zav-default-1"})").error().to_string(),
            "missing field `hash` at line 1 column 27");
  EXPECT_EQ(base::json::decode<RegistryRef>(R"({"version":"a","version":"b","hash":"h"})").error().to_string(),
            "duplicate field `version` at line 1 column 24");
  EXPECT_EQ(base::json::decode<RegistryRef>(R"("x")").error().to_string(),
            "invalid type: string \"x\", expected struct RegistryRef at line 1 column 3");
}

}  // namespace
}  // namespace zav::payments
