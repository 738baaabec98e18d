// x402 interoperability, offline: the public x402 packages (with viem) make
// an exact-EVM payment that we read, and sign the EIP-712 typed data we
// author; the payload we build from it passes their schema and signature
// check.
#include <gtest/gtest.h>

#include <cctype>
#include <charconv>

#include "base/json_writer.h"
#include "payments/registry.h"
#include "payments/x402/payload.h"
#include "payments/x402/schemes/exact_evm.h"
#include "payments_test_util.h"

namespace zav::payments {
namespace {

using testing::parse_json;

constexpr std::string_view kPrivateKey = "0x1111111111111111111111111111111111111111111111111111111111111111";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

uint64_t to_u64(const std::string& s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  EXPECT_TRUE(ec == std::errc() && end == s.data() + s.size()) << s;
  return v;
}

const std::string& member(const json::Value& v, std::string_view key) {
  static const std::string kNone;
  const json::Value* m = v.find(key);
  EXPECT_TRUE(m && m->as_string()) << key;
  return m && m->as_string() ? *m->as_string() : kNone;
}

// The payload with its EVM authorization and signature rewritten.
X402Carry<PaymentPayload> variant(const PaymentPayload& p, std::string_view from, std::string_view nonce,
                                  std::string_view signature, bool drop_resource) {
  PaymentPayload v = p;
  json::Object& auth = *v.payload.as_object()->find("authorization")->as_object();
  auth.insert_or_assign("from", json::Value(from));
  auth.insert_or_assign("nonce", json::Value(nonce));
  v.payload.as_object()->insert_or_assign("signature", json::Value(signature));
  if (drop_resource) v.resource.reset();
  auto c = X402Carry<PaymentPayload>::author(v);
  EXPECT_TRUE(c) << c.error().to_string();
  return c ? *c : X402Carry<PaymentPayload>();
}

TEST(X402Interop, ExactEvmPaymentBothWays) {
  ZAV_REQUIRE_NODE(node);
  auto requirements = X402Carry<PaymentRequirements>::author(
      *base::json::decode<PaymentRequirements>(testing::kSepoliaUsdcRequirements));
  ASSERT_TRUE(requirements) << requirements.error().to_string();
  ASSERT_TRUE(default_registry_v1(testing::keypair(1).entity_id()).check_requirements(requirements->document()));

  // Their client pays our offer.
  const std::string resource = R"({"url":"http://127.0.0.1/paid","description":"d","mimeType":"text/plain"})";
  auto paid = testing::run_node(node, "x402_peer.mjs",
                                R"({"mode":"pay","private_key":")" + std::string(kPrivateKey) +
                                    R"(","requirements":)" + requirements->bytes() + R"(,"resource":)" + resource + "}");
  ASSERT_TRUE(paid);
  json::Value pay = parse_json(*paid);
  auto carry = X402Carry<PaymentPayload>::from_base64(member(pay, "header"));
  ASSERT_TRUE(carry) << carry.error().to_string();
  const PaymentPayload& payload = carry->document();
  EXPECT_EQ(payload.accepted, requirements->document());
  EXPECT_EQ(*payload.resource, parse_json(resource));
  const json::Value& auth = *payload.payload.find("authorization");
  const std::string& from = member(auth, "from");
  const std::string& nonce = member(auth, "nonce");
  const std::string& signature = member(payload.payload, "signature");
  EXPECT_EQ(lower(from), lower(member(pay, "address")));

  // One replay identity, whatever the case, the "0x" and the unsigned parts.
  auto key = carry->replay_key();
  ASSERT_TRUE(key) << key.error().to_string();
  std::string upper_from = "0X" + from.substr(2);
  for (char& c : upper_from) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const X402Carry<PaymentPayload> same[] = {
      variant(payload, lower(from), lower(nonce), signature, false),
      variant(payload, upper_from, nonce.substr(2), signature, true),
      variant(payload, from.substr(2), "0X" + nonce.substr(2), "0x00", true),
  };
  for (const auto& v : same) EXPECT_EQ(v.replay_key().value(), *key) << v.bytes();
  std::string other_nonce = nonce;
  other_nonce.back() = other_nonce.back() == '0' ? '1' : '0';
  EXPECT_NE(variant(payload, from, other_nonce, signature, false).replay_key().value(), *key);

  // Our typed data for their authorization, signed by viem with the same
  // key, must be the signature their client made; and the payload we build
  // from it must pass their checks.
  ExactEvmAuthorization ours{from, member(auth, "to"), member(auth, "value"), nonce,
                             to_u64(member(auth, "validAfter")), to_u64(member(auth, "validBefore"))};
  auto typed = exact_evm::typed_data(requirements->document(), ours);
  ASSERT_TRUE(typed) << typed.error();
  PaymentPayload built;
  built.x402_version = 2;
  built.resource = parse_json(resource);
  built.accepted = requirements->document();
  built.payload = exact_evm::payload_object(ours, signature);
  auto header = X402Carry<PaymentPayload>::author(built);
  ASSERT_TRUE(header) << header.error().to_string();
  EXPECT_EQ(header->replay_key().value(), *key);

  auto signed_out = testing::run_node(node, "x402_peer.mjs",
                                      R"({"mode":"sign","private_key":")" + std::string(kPrivateKey) +
                                          R"(","typed_data":)" + base::json::to_string(*typed) +
                                          R"(,"header":")" + header->to_base64() + "\"}");
  ASSERT_TRUE(signed_out);
  json::Value sign = parse_json(*signed_out);
  EXPECT_EQ(lower(member(sign, "recovered")), lower(from));
  EXPECT_EQ(member(sign, "signature"), signature);
  EXPECT_EQ(*sign.find("schema_ok"), json::Value(true));
  EXPECT_EQ(*sign.find("x402_valid"), json::Value(true));
}

}  // namespace
}  // namespace zav::payments
