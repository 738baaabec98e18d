// Atomic amounts and CAIP ids: the accepted grammars and every refusal with
// its exact text.
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "payments/amount.h"
#include "payments/x402/caip.h"

namespace zav::payments {
namespace {

constexpr const char* kU128Max = "340282366920938463463374607431768211455";

TEST(AtomicAmount, AcceptsExactlyTheCanonicalTexts) {
  for (const char* text : {"0", "1", "10", "10000", "18446744073709551616", kU128Max}) {
    auto a = AtomicAmount::parse(text);
    ASSERT_TRUE(a) << text << ": " << a.error().to_string();
    EXPECT_EQ(a->to_canonical_string(), text);
  }
  EXPECT_EQ(AtomicAmount::parse(kU128Max)->value(), ~u128{0});
  EXPECT_EQ(AtomicAmount::parse("18446744073709551616")->value(), u128{1} << 64);
  EXPECT_LT(*AtomicAmount::parse("9"), *AtomicAmount::parse("10"));
}

TEST(AtomicAmount, RefusesWithTheFirstFailingRule) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "amount `` is not an atomic-unit string: empty"},
      {"00", "amount `00` is not an atomic-unit string: leading zero"},
      {"007", "amount `007` is not an atomic-unit string: leading zero"},
      {"+5", "amount `+5` is not an atomic-unit string: non-digit character"},
      {"-1", "amount `-1` is not an atomic-unit string: non-digit character"},
      {"1.5", "amount `1.5` is not an atomic-unit string: non-digit character"},
      {"1e3", "amount `1e3` is not an atomic-unit string: non-digit character"},
      {"1_000", "amount `1_000` is not an atomic-unit string: non-digit character"},
      {" 1", "amount ` 1` is not an atomic-unit string: non-digit character"},
      {"1 ", "amount `1 ` is not an atomic-unit string: non-digit character"},
      // The digit check comes before the leading-zero one.
      {"0x10", "amount `0x10` is not an atomic-unit string: non-digit character"},
      {"\xd9\xa1", "amount `\xd9\xa1` is not an atomic-unit string: non-digit character"},
      {"340282366920938463463374607431768211456",
       "amount `340282366920938463463374607431768211456` is not an atomic-unit string: exceeds u128"},
      {"3402823669209384634633746074317682114550",
       "amount `3402823669209384634633746074317682114550` is not an atomic-unit string: exceeds u128"},
  };
  for (const Case& c : cases) {
    auto a = AtomicAmount::parse(c.text);
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error().kind, AmountErrorKind::InvalidText);
    EXPECT_EQ(a.error().input, c.text);
    EXPECT_EQ(a.error().to_string(), c.error);
  }
}

TEST(AtomicAmount, ArithmeticOverflowIsAnError) {
  AtomicAmount max(~u128{0});
  EXPECT_EQ(max.checked_add(AtomicAmount(1)).error().to_string(), "amount arithmetic overflowed");
  EXPECT_EQ(AtomicAmount(1).checked_sub(AtomicAmount(2)).error().kind, AmountErrorKind::Overflow);
  EXPECT_EQ(AtomicAmount(2).checked_add(AtomicAmount(3))->value(), 5u);
}

TEST(AtomicAmount, JsonFormIsAString) {
  using base::json::decode;
  EXPECT_EQ(decode<AtomicAmount>("\"5\"")->value(), 5u);
  EXPECT_EQ(base::json::encode(*AtomicAmount::parse(kU128Max)), R"("340282366920938463463374607431768211455")");
  EXPECT_EQ(decode<AtomicAmount>("5").error().to_string(),
            "invalid type: integer `5`, expected a string at line 1 column 1");
  EXPECT_EQ(decode<AtomicAmount>("\"05\"").error().to_string(),
            "amount `05` is not an atomic-unit string: leading zero at line 1 column 4");
}

TEST(ChainId, ParsesAndKeepsItsText) {
  struct Case {
    const char* text;
    const char* ns;
    const char* ref;
  };
  const Case cases[] = {
      {"eip155:8453", "eip155", "8453"},
      {"cosmos:cosmoshub-3", "cosmos", "cosmoshub-3"},
      {"xrpl:0", "xrpl", "0"},
      {"eip155:a_b-C", "eip155", "a_b-C"},
      {"solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp", "solana", "5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp"},
      {"abc:1", "abc", "1"},
      {"abcdefgh:1", "abcdefgh", "1"},
  };
  for (const Case& c : cases) {
    auto id = ChainId::parse(c.text);
    ASSERT_TRUE(id) << c.text << ": " << id.error().to_string();
    EXPECT_EQ(id->as_str(), c.text);
    EXPECT_EQ(id->chain_namespace(), c.ns);
    EXPECT_EQ(id->reference(), c.ref);
  }
}

TEST(ChainId, RefusalTexts) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"eip155", "missing `:`"},
      {"", "missing `:`"},
      {"ab:1", "namespace must be 3-8 chars"},
      {"abcdefghi:1", "namespace must be 3-8 chars"},
      {"EIP155:1", "namespace chars must be [-a-z0-9]"},
      {"eip_55:1", "namespace chars must be [-a-z0-9]"},
      {"eip155:", "reference must be 1-32 chars"},
      {"solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdpX", "reference must be 1-32 chars"},
      {"eip155:1:2", "reference chars must be [-_a-zA-Z0-9]"},
      {"eip155:8453 ", "reference chars must be [-_a-zA-Z0-9]"},
      {"eip155:\xc3\xa9", "reference chars must be [-_a-zA-Z0-9]"},
  };
  for (const Case& c : cases) {
    auto id = ChainId::parse(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error().kind, CaipErrorKind::InvalidChainId);
    EXPECT_EQ(id.error().to_string(),
              std::string("CAIP-2 chain id `") + c.text + "` is malformed: " + c.reason);
  }
}

TEST(AssetId, ParsesItsParts) {
  auto a = AssetId::parse("eip155:1/erc721:0xabc/42");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->chain().as_str(), "eip155:1");
  EXPECT_EQ(a->asset_namespace(), "erc721");
  EXPECT_EQ(a->asset_reference(), "0xabc");
  EXPECT_EQ(a->token_id(), "42");
  auto b = AssetId::parse("eip155:1/erc20:0x%2Fa.b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->asset_reference(), "0x%2Fa.b");
  EXPECT_FALSE(b->token_id());
  // Case is kept: two spellings of one address are two ids.
  auto upper = AssetId::parse("eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913");
  auto lower = AssetId::parse("eip155:8453/erc20:0x833589fcd6edb6e08f4c7c32d4f71b54bda02913");
  ASSERT_TRUE(upper && lower);
  EXPECT_NE(*upper, *lower);
  EXPECT_TRUE(AssetId::parse("xrpl:0/slip44:144"));
  EXPECT_TRUE(AssetId::parse("eip155:1/erc20:" + std::string(128, 'a') + "/" + std::string(78, '9')));
}

TEST(AssetId, RefusalTexts) {
  struct Case {
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {"eip155:1", "missing `/` between chain and asset"},
      {"eip155/erc20:0x1", "chain segment is not valid CAIP-2"},
      {"EIP155:1/erc20:0x1", "chain segment is not valid CAIP-2"},
      {"eip155:1//erc20:0x1", "missing `:` in asset segment"},
      {"eip155:1/erc20", "missing `:` in asset segment"},
      {"eip155:1/er:0x1", "asset namespace must be 3-8 chars"},
      {"eip155:1/erc20erc20:0x1", "asset namespace must be 3-8 chars"},
      {"eip155:1/ERC20:0x1", "asset namespace chars must be [-a-z0-9]"},
      {"eip155:1/erc20:", "asset reference must be 1-128 chars"},
      {"eip155:1/erc20:" + std::string(129, 'a'), "asset reference must be 1-128 chars"},
      {"eip155:1/erc20:a:b", "asset reference chars must be [-.%a-zA-Z0-9]"},
      {"eip155:1/erc20:a_b", "asset reference chars must be [-.%a-zA-Z0-9]"},
      {"eip155:1/erc721:0xabc/", "token id must be 1-78 chars"},
      {"eip155:1/erc721:0xabc/" + std::string(79, '1'), "token id must be 1-78 chars"},
      {"eip155:1/erc721:0xabc/4/2", "token id chars must be [-.%a-zA-Z0-9]"},
  };
  for (const Case& c : cases) {
    auto id = AssetId::parse(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error().kind, CaipErrorKind::InvalidAssetId);
    EXPECT_EQ(id.error().to_string(), "CAIP-19 asset id `" + c.text + "` is malformed: " + c.reason);
  }
}

TEST(AssetId, AssetCharClass) {
  std::string accepted;
  for (int c = 0; c < 256; ++c) {
    if (is_asset_char(static_cast<uint8_t>(c))) accepted.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(accepted, "%-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
}

}  // namespace
}  // namespace zav::payments
