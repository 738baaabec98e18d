#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/json_reader.h"
#include "base/json_value.h"
#include "zura/identity/entity_keypair.h"
#include "zura/identity/fork.h"
#include "zura/identity/issuer_state.h"

namespace zav::zura {
namespace {

std::vector<uint8_t> unhex(std::string_view s) { return *base::hex::decode(s); }
template <size_t N>
std::array<uint8_t, N> unhex_array(std::string_view s) {
  return *base::hex::decode_array<N>(s);
}

// RFC 8032 section 7.1, tests 1 to 3, with the short ids computed by
// Python's hashlib.blake2s(public_key, key=label).digest()[:8] read LE.
struct Rfc8032 {
  const char *seed, *pub, *msg, *sig;
  uint64_t origin_hash, node_id;
};
const Rfc8032 kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
     "1cf9b46bd25bf5f0595bbe24655141438e7a100b",
     0x0fac410a94a2c5da, 0x907bd9ddc64f823e},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
     "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
     0x52fea894da8521de, 0x148ee9b241d9a663},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
     "984dc6594a7c15e9716ed28dc027beceea1ec40a",
     0xd7eec445507e2f53, 0x27e26991c157aa7a},
};

TEST(EntityKeypair, Rfc8032VectorsAndShortIds) {
  for (const auto& v : kRfc8032) {
    auto kp = EntityKeypair::from_bytes(unhex_array<32>(v.seed));
    EXPECT_EQ(base::hex::encode(kp.entity_id().bytes()), v.pub);
    auto msg = unhex(v.msg);
    auto sig = kp.sign(msg);
    EXPECT_EQ(base::hex::encode(sig), v.sig);
    EXPECT_EQ(kp.entity_id().verify(msg, sig), VerifyOutcome::Valid);
    EXPECT_EQ(kp.origin_hash(), v.origin_hash);
    EXPECT_EQ(kp.node_id(), v.node_id);

    auto ro = EntityKeypair::public_only(kp.entity_id());
    EXPECT_TRUE(ro.is_read_only());
    EXPECT_FALSE(kp.is_read_only());
    EXPECT_EQ(ro.origin_hash(), v.origin_hash);
    EXPECT_EQ(ro.node_id(), v.node_id);
    EXPECT_EQ(ro.try_sign(msg).error().to_string(),
              "keypair is public-only; signing is not available");
    EXPECT_EQ(ro.try_secret_bytes().error().kind, EntityErrorKind::PublicOnly);
    auto copy = kp.clone();
    EXPECT_EQ(copy.node_id(), kp.node_id());
    EXPECT_EQ(copy.secret_bytes(), kp.secret_bytes());
  }
  auto a = EntityKeypair::generate(), b = EntityKeypair::generate();
  EXPECT_NE(a.entity_id(), b.entity_id());
  EXPECT_NE(a.node_id(), b.node_id());
}

TEST(EntityId, StrictVerification) {
  const auto& v = kRfc8032[0];
  const EntityId key(unhex_array<32>(v.pub));
  const auto good = unhex_array<64>(v.sig);
  const std::vector<uint8_t> msg;
  auto with_r = [&](std::string_view r) {
    auto s = good;
    auto rb = unhex(r);
    std::copy(rb.begin(), rb.end(), s.begin());
    return s;
  };
  // S + l, still below 2^256: S mod l would verify.
  auto s_plus_l = good;
  auto big = unhex("4c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24655141438e7a101b");
  std::copy(big.begin(), big.end(), s_plus_l.begin() + 32);
  auto flipped = good;
  flipped[63] ^= 0x01;
  // y = 2 has no x on the curve.
  const EntityId not_a_point(unhex_array<32>("0200000000000000000000000000000000000000000000000000000000000000"));
  const EntityId identity(unhex_array<32>("0100000000000000000000000000000000000000000000000000000000000000"));
  const EntityId order_two(unhex_array<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"));
  struct Case {
    const char* name;
    EntityId key;
    std::array<uint8_t, 64> sig;
    VerifyOutcome want;
  };
  const Case cases[] = {
      {"valid", key, good, VerifyOutcome::Valid},
      {"id not a curve point", not_a_point, good, VerifyOutcome::KeyInvalid},
      {"non-canonical S", key, s_plus_l, VerifyOutcome::SignatureInvalid},
      {"all-zero signature", key, {}, VerifyOutcome::SignatureInvalid},
      {"small-order R (identity)",
       key, with_r("0100000000000000000000000000000000000000000000000000000000000000"),
       VerifyOutcome::SignatureInvalid},
      {"R not a point", key, with_r("0200000000000000000000000000000000000000000000000000000000000000"),
       VerifyOutcome::SignatureInvalid},
      {"small-order key (identity)", identity, good, VerifyOutcome::SignatureInvalid},
      {"small-order key (order 2)", order_two, good, VerifyOutcome::SignatureInvalid},
      {"tampered S", key, flipped, VerifyOutcome::SignatureInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.key.verify(msg, c.sig), c.want) << c.name;
    EXPECT_EQ(c.key.verify_bytes(msg, c.sig), c.want) << c.name;
  }
  EXPECT_EQ(key.verify(std::vector<uint8_t>{1}, good), VerifyOutcome::SignatureInvalid);
}

TEST(EntityId, TextAndJsonForms) {
  auto bytes = unhex_array<32>("0123456789abcdef000000000000000000000000000000000000000000000000");
  const EntityId id(bytes);
  EXPECT_EQ(hex_short(id), "0123456789abcdef...");
  EXPECT_EQ(id.to_string(), "0123456789abcdef...");
  EXPECT_EQ(id.debug_string(), "EntityId(0123456789abcdef...)");
  const std::string lower(*id.to_json().as_string());
  EXPECT_EQ(lower, "0123456789abcdef000000000000000000000000000000000000000000000000");

  auto read = [](std::string text) {
    base::json::Reader r(text);
    return EntityId::read_json(r);
  };
  std::string upper = lower;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(*read("\"" + upper + "\""), id);
  EXPECT_EQ(read("\"" + lower.substr(0, 62) + "\"").error().description,
            "entity_id must be 32 bytes");
  EXPECT_EQ(read("\"" + lower.substr(0, 63) + "\"").error().description, "Odd number of digits");
  EXPECT_EQ(read("\"zz" + lower.substr(2) + "\"").error().description,
            "Invalid character 'z' at position 0");
  EXPECT_FALSE(read("17"));

  base::json::Reader null_reader("  null");
  EXPECT_EQ(*EntityId::read_json_optional(null_reader), std::nullopt);
  std::string quoted = "\"" + lower + "\"";
  base::json::Reader some(quoted);
  EXPECT_EQ(*EntityId::read_json_optional(some), id);

  const EntityId lo(unhex_array<32>("00ff000000000000000000000000000000000000000000000000000000000000"));
  const EntityId hi(unhex_array<32>("0100000000000000000000000000000000000000000000000000000000000000"));
  EXPECT_LT(lo, hi) << "ordered bytewise from the first byte";
}

TEST(IssuerState, RecordAndGenerations) {
  auto kp = EntityKeypair::from_bytes(unhex_array<32>(kRfc8032[1].seed));
  auto rec = to_state_bytes(kp, 0x01020304);
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::hex::encode(rec->span()),
            std::string("01") + kRfc8032[1].seed + "04030201");
  auto back = from_state_bytes(rec->span());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first.entity_id(), kp.entity_id());
  EXPECT_EQ(back->second, 0x01020304u);
  EXPECT_EQ(to_state_bytes(EntityKeypair::public_only(kp.entity_id()), 0).error().kind,
            EntityErrorKind::PublicOnly);

  std::vector<uint8_t> v(rec->span().begin(), rec->span().end());
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  };
  auto version = [&](uint8_t b) {
    auto c = v;
    c[0] = b;
    return c;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(v.begin(), v.end() - 1), "identity state must be 37 bytes, got 36"},
      {[&] { auto c = v; c.push_back(0); return c; }(), "identity state must be 37 bytes, got 38"},
      {{}, "identity state must be 37 bytes, got 0"},
      {version(2), "identity state version 2 is newer than this library understands (expected 1)"},
      {version(0), "identity state version 0 is newer than this library understands (expected 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_state_bytes(c.bytes).error().to_string(), c.text);

  EXPECT_EQ(at_generation(5, 3).error().to_string(),
            "issuer generation may only move forward: at 5, asked for 3");
  EXPECT_EQ(*at_generation(5, 5), 5u);
  EXPECT_EQ(*at_generation(5, 6), 6u);
  EXPECT_EQ(*at_generation(0, 0xFFFFFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(at_generation(0xFFFFFFFF, 0x100000000).error().to_string(),
            "issuer generation is exhausted at u32::MAX; rotate the identity key instead");
}

TEST(ForkEntity, FreshKeysReproducibleParent) {
  auto a = fork_entity(0x1111, 42);
  auto b = fork_entity(0x1111, 42);
  EXPECT_NE(a.record.forked_origin, b.record.forked_origin);
  EXPECT_EQ(a.record.genesis.parent_hash, b.record.genesis.parent_hash);
  EXPECT_EQ(a.record.genesis.parent_hash, fork_hash(0x1111, 42));
  EXPECT_NE(fork_hash(0x1111, 42), fork_hash(42, 0x1111));
  EXPECT_EQ(a.record.forked_origin, a.keypair.origin_hash());
  EXPECT_EQ(a.record.original_origin, 0x1111u);
  EXPECT_EQ(a.record.fork_seq, 42u);
  EXPECT_FALSE(a.record.from_snapshot_seq);
  EXPECT_EQ(a.record.genesis, (CausalLink{a.record.forked_origin, 0, 0, fork_hash(0x1111, 42)}));
  EXPECT_EQ(a.chain.origin_hash, a.keypair.origin_hash());
  EXPECT_EQ(a.chain.head, a.record.genesis);
  EXPECT_TRUE(a.chain.state.empty());
  auto link = CausalLink{0x0102030405060708, 2, 3, 4}.to_bytes();
  EXPECT_EQ(base::hex::encode(link),
            "0807060504030201" "0200000000000000" "0300000000000000" "0400000000000000");
}

}  // namespace
}  // namespace zav::zura
