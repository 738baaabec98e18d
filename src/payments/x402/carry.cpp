#include "payments/x402/carry.h"

#include <charconv>

#include "base/base64.h"
#include "base/hex.h"
#include "payments/canonical.h"
#include "payments/x402/payload.h"

namespace zav::payments {
namespace detail {

base::Result<std::string, X402Error> decode_carry_base64(std::string_view text) {
  auto bytes = base::base64::decode(text);
  if (!bytes) return base::fail(X402Error::base64(bytes.error().to_string()));
  return std::string(bytes->begin(), bytes->end());
}

std::string encode_carry_base64(std::string_view bytes) { return base::base64::encode(bytes); }

namespace {

constexpr std::string_view kReplayIdentityTag = "zav.payments.replay_identity@2";
static_assert(kReplayIdentityTag.size() == 30);

constexpr std::string_view kEip155Prefix = "eip155:";

// Lowercased ASCII letters, without a leading "0x"; the digits are not checked.
std::string hex_key(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (out.starts_with("0x")) out.erase(0, 2);
  return out;
}

// "eip155:" and a u64 in plain decimal when the reference is all digits.
std::string network_key(std::string_view network) {
  std::string_view ref = network.substr(kEip155Prefix.size());
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), v);
  if (ec != std::errc() || end != ref.data() + ref.size()) return std::string(network);
  return std::string(kEip155Prefix) + std::to_string(v);
}

const std::string* string_member(const base::json::Value* obj, std::string_view key) {
  if (!obj) return nullptr;
  const base::json::Value* v = obj->find(key);
  return v ? v->as_string() : nullptr;
}

base::Result<std::string, X402Error> refuse(std::string message) {
  return base::fail(X402Error::invalid(std::move(message)));
}

}  // namespace

base::Result<std::string, X402Error> payload_replay_key(const PaymentPayload& p) {
  const PaymentRequirements& acc = p.accepted;
  std::string_view network = acc.network;
  std::string_view ns = network.substr(0, network.find(':'));

  std::string net_key(network);
  std::string asset_key(acc.asset);
  if (network.starts_with(kEip155Prefix)) {
    net_key = network_key(network);
    asset_key = hex_key(acc.asset);
  }

  if (acc.scheme == "mock" && ns == "mock") {
    auto bytes = canonical_string(p.payload);
    if (!bytes) return refuse("mock payload not canonicalizable: " + bytes.error().to_string());
    return transcript_hash(kReplayIdentityTag, {acc.scheme, net_key, asset_key, *bytes});
  }
  if (acc.scheme == "exact" && ns == "eip155") {
    const base::json::Value* auth = p.payload.find("authorization");
    if (!auth) return refuse("exact-eip155 payload carries no `authorization` \u2014 no replay identity");
    const std::string* from = string_member(auth, "from");
    if (!from) return refuse("exact-eip155 authorization carries no `from`");
    const std::string* nonce = string_member(auth, "nonce");
    if (!nonce) return refuse("exact-eip155 authorization carries no `nonce`");
    return transcript_hash(kReplayIdentityTag,
                           {acc.scheme, net_key, asset_key, hex_key(*from), hex_key(*nonce)});
  }
  if (acc.scheme == "exact" && ns == "solana") {
    const std::string* tx = string_member(&p.payload, "transaction");
    if (!tx) return refuse("exact-solana payload carries no `transaction` \u2014 no replay identity");
    auto bytes = base::base64::decode(*tx);
    if (!bytes) return refuse("exact-solana transaction is not base64: " + bytes.error().to_string());
    return transcript_hash(kReplayIdentityTag,
                           {acc.scheme, net_key, asset_key, std::span<const uint8_t>(*bytes)});
  }
  if (acc.scheme == "exact" && ns == "xrpl") {
    const std::string* blob = string_member(&p.payload, "signedTxBlob");
    if (!blob) return refuse("exact-xrpl payload carries no `signedTxBlob` \u2014 no replay identity");
    auto bytes = base::hex::decode(*blob);
    if (!bytes) return refuse("exact-xrpl signedTxBlob is not hex: " + bytes.error().to_string());
    return transcript_hash(kReplayIdentityTag,
                           {acc.scheme, net_key, asset_key, std::span<const uint8_t>(*bytes)});
  }
  return refuse("no replay identity defined for scheme `" + acc.scheme + "` on `" + acc.network +
                "` \u2014 refusing to fall back to hashing the payload wrapper, which would let an "
                "unsigned field mint a fresh identity for one authorization");
}

}  // namespace detail
}  // namespace zav::payments
