// x402 documents: reading, validation, equality; the carry with its exact
// bytes and Base64 text; the replay identity of a payload.
#include <gtest/gtest.h>

#include <functional>

#include "base/base64.h"
#include "payments/x402/carry.h"
#include "payments/x402/payload.h"
#include "payments/x402/payment_required.h"
#include "payments/x402/settlement.h"
#include "payments_test_util.h"

namespace zav::payments {
namespace {

using testing::parse_json;

template <class T>
base::Result<X402Carry<T>, X402Error> carry(std::string_view text) {
  return X402Carry<T>::from_bytes(std::string(text));
}

// A requirements document with one member replaced (or removed, for an
// empty value) in the Sepolia sample.
std::string requirements_with(std::string_view member, std::string_view value) {
  auto v = parse_json(testing::kSepoliaUsdcRequirements);
  if (value.empty()) {
    v.as_object()->erase(member);
  } else {
    v.as_object()->insert_or_assign(std::string(member), parse_json(value));
  }
  return base::json::to_string(v);
}

TEST(X402Requirements, ReadsTheAliasAndWritesInDeclaredOrder) {
  auto c = carry<PaymentRequirements>(
      R"({"maxTimeoutSeconds":5,"payTo":"p","asset":"a","maxAmountRequired":"7","network":"mock:zav",)"
      R"("scheme":"mock","unknown":{"x":1}})");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->document().amount, "7");
  EXPECT_FALSE(c->document().extra);
  auto authored = X402Carry<PaymentRequirements>::author(c->document());
  ASSERT_TRUE(authored);
  EXPECT_EQ(authored->bytes(),
            R"({"scheme":"mock","network":"mock:zav","amount":"7","asset":"a","payTo":"p","maxTimeoutSeconds":5})");
  // The unknown member stays in the carried bytes only.
  EXPECT_NE(c->bytes().find("unknown"), std::string::npos);
  EXPECT_EQ(c->document(), authored->document());
}

TEST(X402Requirements, ReadingRefusals) {
  struct Case {
    std::string text;
    const char* error;
  };
  const std::string base(testing::kSepoliaUsdcRequirements);
  const Case cases[] = {
      {requirements_with("payTo", ""), "PaymentRequirements: missing field `payTo` at line 1 column "},
      {requirements_with("amount", ""), "PaymentRequirements: missing field `amount` at line 1 column "},
      {"{\"maxAmountRequired\":\"1\"," + base.substr(1),
       "PaymentRequirements: duplicate field `amount` at line 1 column "},
      {"{\"scheme\":\"x\"," + base.substr(1), "PaymentRequirements: duplicate field `scheme` at line 1 column "},
      {requirements_with("amount", "10000"),
       "PaymentRequirements: invalid type: integer `10000`, expected a string at line 1 column "},
      {requirements_with("maxTimeoutSeconds", "1.5"),
       "PaymentRequirements: invalid type: floating point `1.5`, expected u64 at line 1 column "},
      {requirements_with("maxTimeoutSeconds", "\"60\""),
       "PaymentRequirements: invalid type: string \"60\", expected u64 at line 1 column "},
      {requirements_with("maxTimeoutSeconds", "-1"),
       "PaymentRequirements: invalid value: integer `-1`, expected u64 at line 1 column "},
      {"[]", "PaymentRequirements: invalid type: sequence, expected struct PaymentRequirements at line 1 column "},
      {"", "PaymentRequirements: EOF while parsing a value at line 1 column 0"},
      {base + "x", "PaymentRequirements: trailing characters at line 1 column "},
      {"{\"scheme\":\"\xff\"}", "PaymentRequirements: invalid unicode code point at line 1 column "},
  };
  for (const Case& c : cases) {
    auto r = carry<PaymentRequirements>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, X402ErrorKind::Json) << c.text;
    EXPECT_TRUE(r.error().to_string().starts_with(std::string("x402 document is not UTF-8 JSON: ") + c.error))
        << r.error().to_string();
  }
}

TEST(X402Requirements, ValidationTexts) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      // Only the first fault is reported.
      {R"({"scheme":"","network":"bad","amount":"1","asset":"a","payTo":"p","maxTimeoutSeconds":1})",
       "PaymentRequirements.scheme is empty"},
      {requirements_with("network", "\"eip155\""),
       "PaymentRequirements.network: CAIP-2 chain id `eip155` is malformed: missing `:`"},
      {requirements_with("amount", "\"\""),
       "PaymentRequirements.amount: amount `` is not an atomic-unit string: empty"},
      {requirements_with("amount", "\"010\""),
       "PaymentRequirements.amount: amount `010` is not an atomic-unit string: leading zero"},
      {requirements_with("asset", "\"\""), "PaymentRequirements.asset is empty"},
      {requirements_with("payTo", "\"\""), "PaymentRequirements.payTo is empty"},
      {requirements_with("maxTimeoutSeconds", "0"), "PaymentRequirements.maxTimeoutSeconds must be positive"},
  };
  for (const Case& c : cases) {
    auto r = carry<PaymentRequirements>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, X402ErrorKind::Invalid);
    EXPECT_EQ(r.error().to_string(), std::string("x402 document failed validation: ") + c.message);
  }
  // Blank but present strings are not empty.
  EXPECT_TRUE(carry<PaymentRequirements>(requirements_with("payTo", "\" \"")));
  // author validates what it wrote.
  auto zero = base::json::decode<PaymentRequirements>(requirements_with("maxTimeoutSeconds", "0"));
  ASSERT_TRUE(zero);
  EXPECT_EQ(X402Carry<PaymentRequirements>::author(*zero).error().to_string(),
            "x402 document failed validation: PaymentRequirements.maxTimeoutSeconds must be positive");
}

TEST(X402Requirements, EqualityOfOffers) {
  auto doc = [](std::string_view extra) {
    return *base::json::decode<PaymentRequirements>(requirements_with("extra", extra));
  };
  EXPECT_EQ(doc(R"({"a":1,"b":[1,2]})"), doc(R"({"b":[1,2],"a":1})"));
  EXPECT_NE(doc(R"({"a":1})"), doc(R"({"a":1.0})"));
  EXPECT_NE(doc(R"({"b":[1,2]})"), doc(R"({"b":[2,1]})"));
  // A null extra reads as absent, equals no extra and is not written.
  PaymentRequirements null_extra = doc("null");
  EXPECT_FALSE(null_extra.extra);
  EXPECT_EQ(null_extra, *base::json::decode<PaymentRequirements>(requirements_with("extra", "")));
  EXPECT_EQ(base::json::encode(null_extra).find("extra"), std::string::npos);
  PaymentRequirements other = doc(R"({"name":"USDC","version":"2"})");
  other.pay_to = "0x209693bc6afc0c5328ba36faf03c514ef312287c";
  EXPECT_NE(other, doc(R"({"name":"USDC","version":"2"})"));
}

// A check that reads `text` as a T.
template <class T>
std::function<base::Result<void, X402Error>()> reads(std::string text) {
  return [text]() -> base::Result<void, X402Error> {
    auto c = carry<T>(text);
    if (!c) return base::fail(c.error());
    return {};
  };
}

TEST(X402Documents, ValidationOfTheOthers) {
  const std::string req(testing::kSepoliaUsdcRequirements);
  struct Case {
    const char* what;
    std::function<base::Result<void, X402Error>()> read;
    std::string error;  // empty: accepted
  };
  auto required = reads<PaymentRequired>;
  auto payload = reads<PaymentPayload>;
  auto verify = reads<VerifyResponse>;
  auto settle = reads<SettlementResponse>;
  const Case cases[] = {
      {"required v2", required(R"({"x402Version":2,"accepts":[)" + req + "]}"), ""},
      {"required v1, offers unchecked", required(R"({"x402Version":1,"accepts":[)" + requirements_with("scheme", "\"\"") + "]}"),
       "unsupported x402Version 1 (this build speaks 2)"},
      {"required, no offers", required(R"({"x402Version":2,"accepts":[]})"),
       "x402 document failed validation: PaymentRequired with an empty accepts[] demands nothing payable"},
      {"required, bad second offer",
       required(R"({"x402Version":2,"accepts":[)" + req + "," + requirements_with("payTo", "\"\"") + "]}"),
       "x402 document failed validation: PaymentRequirements.payTo is empty"},
      {"payload", payload(R"({"x402Version":2,"accepted":)" + req + R"(,"payload":{}})"), ""},
      {"payload version", payload(R"({"x402Version":3,"accepted":)" + req + R"(,"payload":{}})"),
       "unsupported x402Version 3 (this build speaks 2)"},
      {"payload string", payload(R"({"x402Version":2,"accepted":)" + req + R"(,"payload":"x"})"),
       "x402 document failed validation: PaymentPayload.payload must be a scheme-specific object"},
      {"payload array", payload(R"({"x402Version":2,"accepted":)" + req + R"(,"payload":[]})"),
       "x402 document failed validation: PaymentPayload.payload must be a scheme-specific object"},
      {"payload missing", payload(R"({"x402Version":2,"accepted":)" + req + "}"),
       "x402 document is not UTF-8 JSON: PaymentPayload: missing field `payload` at line 1 column 256"},
      {"verify invalid, no reason", verify(R"({"isValid":false})"),
       "x402 document failed validation: VerifyResponse invalid without an invalidReason"},
      {"verify invalid, null reason", verify(R"({"isValid":false,"invalidReason":null})"),
       "x402 document failed validation: VerifyResponse invalid without an invalidReason"},
      {"verify invalid, empty reason", verify(R"({"isValid":false,"invalidReason":""})"), ""},
      {"verify valid", verify(R"({"isValid":true})"), ""},
      {"verify bool as text", verify(R"({"isValid":"true"})"),
       "x402 document is not UTF-8 JSON: VerifyResponse: invalid type: string \"true\", expected a "
       "boolean at line 1 column 17"},
      {"settle ok", settle(R"({"success":true,"transaction":"0xab","network":"eip155:8453","amount":"5"})"), ""},
      {"settle empty tx", settle(R"({"success":true,"transaction":"","network":"eip155:8453"})"),
       "x402 document failed validation: SettlementResponse.transaction is empty on a successful settle"},
      {"settle failed, empty tx", settle(R"({"success":false,"transaction":"","network":"eip155:8453"})"), ""},
      {"settle network", settle(R"({"success":true,"transaction":"t","network":"8453"})"),
       "x402 document failed validation: SettlementResponse.network: CAIP-2 chain id `8453` is "
       "malformed: missing `:`"},
      {"settle amount", settle(R"({"success":true,"transaction":"t","network":"xrpl:0","amount":"-1"})"),
       "x402 document failed validation: SettlementResponse.amount: amount `-1` is not an "
       "atomic-unit string: non-digit character"},
  };
  for (const Case& c : cases) {
    auto r = c.read();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().to_string(), c.error) << c.what;
    }
  }
  auto v1 = carry<PaymentRequired>(R"({"x402Version":1,"accepts":[]})");
  EXPECT_EQ(v1.error().kind, X402ErrorKind::UnsupportedVersion);
  EXPECT_EQ(v1.error().found, 1u);
}

TEST(X402Carry, KeepsTheExactBytes) {
  std::string text = "  " + std::string(testing::kSepoliaUsdcRequirements) + "\n";
  auto c = carry<PaymentRequirements>(text);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->bytes(), text);
  EXPECT_EQ(c->to_base64(), base::base64::encode(text));
  auto back = X402Carry<PaymentRequirements>::from_base64(c->to_base64());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes(), text);
  EXPECT_EQ(*back, *c);
}

TEST(X402Carry, Base64Refusals) {
  std::string good = base::base64::encode(std::string(testing::kSepoliaUsdcRequirements));
  ASSERT_EQ(good.back(), '=');
  std::string unpadded = good.substr(0, good.find('='));
  struct Case {
    std::string text;
    X402ErrorKind kind;
    const char* prefix;
  };
  const Case cases[] = {
      {unpadded, X402ErrorKind::Base64, "x402 carry is not valid base64: "},
      {good + "=", X402ErrorKind::Base64, "x402 carry is not valid base64: "},
      {good.substr(0, good.size() - 1), X402ErrorKind::Base64, "x402 carry is not valid base64: "},
      {" " + good, X402ErrorKind::Base64, "x402 carry is not valid base64: Invalid symbol 32, offset 0."},
      {"QUJ=", X402ErrorKind::Base64, "x402 carry is not valid base64: Invalid last symbol"},
      {base::base64::encode(std::string("not json")), X402ErrorKind::Json,
       "x402 document is not UTF-8 JSON: PaymentRequirements: "},
  };
  for (const Case& c : cases) {
    auto r = X402Carry<PaymentRequirements>::from_base64(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_TRUE(r.error().to_string().starts_with(c.prefix)) << r.error().to_string();
  }
}

// ---- replay identity ----

std::string payload_doc(std::string_view scheme, std::string_view network, std::string_view asset,
                        std::string_view payload) {
  return std::string(R"({"x402Version":2,"accepted":{"scheme":")") + std::string(scheme) +
         R"(","network":")" + std::string(network) + R"(","amount":"1","asset":")" + std::string(asset) +
         R"(","payTo":"p","maxTimeoutSeconds":60},"payload":)" + std::string(payload) + "}";
}

base::Result<std::string, X402Error> key_of(const std::string& doc) {
  auto c = carry<PaymentPayload>(doc);
  EXPECT_TRUE(c) << doc << ": " << c.error().to_string();
  if (!c) return base::fail(c.error());
  return c->replay_key();
}

std::string evm(std::string_view from, std::string_view nonce, std::string_view extra = "") {
  return std::string(R"({"signature":"0xsig)") + std::string(extra) + R"(","authorization":{"from":")" +
         std::string(from) + R"(","to":"0xto","value":"1","validAfter":"0","validBefore":"9","nonce":")" +
         std::string(nonce) + "\"}}";
}

TEST(ReplayKey, ExactEvmIgnoresCasePrefixAndUnsignedParts) {
  const std::string asset = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";
  const std::string base = key_of(payload_doc("exact", "eip155:84532", asset, evm("0xAbC1", "0xDeF2"))).value();
  EXPECT_EQ(base.size(), 64u);
  const std::string same[] = {
      payload_doc("exact", "eip155:84532", asset, evm("0xabc1", "0xdef2")),
      payload_doc("exact", "eip155:84532", asset, evm("ABC1", "DEF2")),
      payload_doc("exact", "eip155:84532", asset, evm("0XABC1", "0XDEF2")),
      payload_doc("exact", "eip155:084532", asset, evm("0xabc1", "0xdef2")),
      payload_doc("exact", "eip155:84532", "036cbd53842c5426634e7929541ec2318f3dcf7e", evm("abc1", "def2")),
      payload_doc("exact", "eip155:84532", asset, evm("0xabc1", "0xdef2", "other")),
  };
  for (const std::string& doc : same) EXPECT_EQ(key_of(doc).value(), base) << doc;
  // Other amount, payTo, timeout and wrapper members do not count either.
  std::string wrapped = payload_doc("exact", "eip155:84532", asset, evm("0xAbC1", "0xDeF2"));
  wrapped.insert(1, R"("resource":{"url":"x"},"extensions":{"e":1},)");
  EXPECT_EQ(key_of(wrapped).value(), base);

  const std::string different[] = {
      payload_doc("exact", "eip155:8453", asset, evm("0xabc1", "0xdef2")),
      payload_doc("exact", "eip155:84532", asset, evm("0xabc1", "0xdef3")),
      payload_doc("exact", "eip155:84532", asset + "0", evm("0xabc1", "0xdef2")),
  };
  for (const std::string& doc : different) EXPECT_NE(key_of(doc).value(), base) << doc;
}

TEST(ReplayKey, NonNumericEvmReferenceKeepsTheNetworkButNormalisesTheAsset) {
  auto a = key_of(payload_doc("exact", "eip155:abc", "0xAA", evm("f", "n"))).value();
  EXPECT_EQ(a, key_of(payload_doc("exact", "eip155:abc", "aa", evm("f", "n"))).value());
  EXPECT_NE(a, key_of(payload_doc("exact", "eip155:ABC", "aa", evm("f", "n"))).value());
}

TEST(ReplayKey, OtherSchemes) {
  // Mock payloads: the canonical bytes, so member order does not matter.
  EXPECT_EQ(key_of(payload_doc("mock", "mock:zav", "musd", R"({"b":1,"a":[2]})")).value(),
            key_of(payload_doc("mock", "mock:zav", "musd", R"({"a":[2],"b":1})")).value());
  // Solana and XRPL: the decoded bytes.
  auto sol = key_of(payload_doc("exact", "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp", "mint",
                                R"({"transaction":"AAEC"})"));
  EXPECT_TRUE(sol);
  EXPECT_EQ(key_of(payload_doc("exact", "xrpl:0", "XRP", R"({"signedTxBlob":"ABcd"})")).value(),
            key_of(payload_doc("exact", "xrpl:0", "XRP", R"({"signedTxBlob":"abCD"})")).value());
}

TEST(ReplayKey, RefusalTexts) {
  const char* kDash = "\u2014";
  struct Case {
    std::string doc;
    std::string message;
  };
  const Case cases[] = {
      {payload_doc("exact", "cosmos:hub", "a", "{}"),
       std::string("no replay identity defined for scheme `exact` on `cosmos:hub` ") + kDash +
           " refusing to fall back to hashing the payload wrapper, which would let an unsigned field "
           "mint a fresh identity for one authorization"},
      {payload_doc("mock", "eip155:1", "a", "{}"),
       std::string("no replay identity defined for scheme `mock` on `eip155:1` ") + kDash +
           " refusing to fall back to hashing the payload wrapper, which would let an unsigned field "
           "mint a fresh identity for one authorization"},
      {payload_doc("mock", "mock:zav", "musd", R"({"n":1.5})"),
       "mock payload not canonicalizable: floats are not representable in payment envelopes (got 1.5)"},
      {payload_doc("exact", "eip155:1", "a", R"({"signature":"s"})"),
       std::string("exact-eip155 payload carries no `authorization` ") + kDash + " no replay identity"},
      {payload_doc("exact", "eip155:1", "a", R"({"authorization":"x"})"),
       "exact-eip155 authorization carries no `from`"},
      {payload_doc("exact", "eip155:1", "a", R"({"authorization":{"from":1,"nonce":"n"}})"),
       "exact-eip155 authorization carries no `from`"},
      {payload_doc("exact", "eip155:1", "a", R"({"authorization":{"from":"f"}})"),
       "exact-eip155 authorization carries no `nonce`"},
      {payload_doc("exact", "solana:x", "a", R"({"tx":"AA=="})"),
       std::string("exact-solana payload carries no `transaction` ") + kDash + " no replay identity"},
      {payload_doc("exact", "solana:x", "a", R"({"transaction":"abc"})"),
       "exact-solana transaction is not base64: Invalid padding"},
      {payload_doc("exact", "xrpl:0", "XRP", R"({"signedTxBlob":5})"),
       std::string("exact-xrpl payload carries no `signedTxBlob` ") + kDash + " no replay identity"},
      {payload_doc("exact", "xrpl:0", "XRP", R"({"signedTxBlob":"abc"})"),
       "exact-xrpl signedTxBlob is not hex: Odd number of digits"},
      {payload_doc("exact", "xrpl:0", "XRP", R"({"signedTxBlob":"0x"})"),
       "exact-xrpl signedTxBlob is not hex: Invalid character 'x' at position 1"},
  };
  for (const Case& c : cases) {
    auto k = key_of(c.doc);
    ASSERT_FALSE(k) << c.doc;
    EXPECT_EQ(k.error().kind, X402ErrorKind::Invalid);
    EXPECT_EQ(k.error().to_string(), "x402 document failed validation: " + c.message);
  }
}

}  // namespace
}  // namespace zav::payments
