#include <gtest/gtest.h>

#include <cerrno>

#include "base/detail/random_source.h"
#include "base/hex.h"
#include "base/random.h"
#include "base/x25519.h"
#include "zura/identity/causal_link.h"
#include "zura/identity/entity_keypair.h"
#include "zura/identity/envelope.h"

namespace zav::zura {
namespace {

using E = EnvelopeErrorKind;

// Made with Python: X25519 from `cryptography` (target secret 42 x 32,
// ephemeral secret 24 x 32), key and nonce with hashlib.blake2s keyed by
// the two labels, XChaCha20-Poly1305 as HChaCha20 (written out, checked
// against its published vector) plus `cryptography`'s ChaCha20Poly1305,
// the attestation with its Ed25519. The sealed seed is 65..96 (0x65 to
// 0x84); the binding is the CausalLink {0x0102030405060708, 5, 7, 9}.
constexpr const char* kTargetSecret =
    "4242424242424242424242424242424242424242424242424242424242424242";
constexpr const char* kSigner = "da29e95b02e00ffa15645775fb1d2ba222a1943395eea06b94e2c057b7be69d0";
constexpr const char* kEnvelope =
    "01132c442be010fbd57e72603328aa76e71fccc1503aae219327d14d9c9993f47204bcd2e0d00f2cce5fe8f1c6c2f"
    "bec5c07fa56e3aa5c88a5689975d88b3fce056c18ebf29b8d183348844cf467ce5cd95b2e8878eed7ecb276cb103"
    "8075e2b64734170d53ebc781e2dde192770e87998da29e95b02e00ffa15645775fb1d2ba222a1943395eea06b94"
    "e2c057b7be69d0b8e18a1a3294843ed7cebfdbb90fcaf19aab97e9ec15ba1019daf383cf56d77f85b5061bf375b"
    "a33ad6d013fe1aa04d8bcc004989819a325c1eb5626f6e8c908";

std::array<uint8_t, 32> fixture_seed() {
  std::array<uint8_t, 32> s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(101 + i);
  return s;
}

std::array<uint8_t, 32> fixture_binding() {
  return CausalLink{0x0102030405060708, 5, 7, 9}.to_bytes();
}

std::string text(const base::Result<EntityKeypair, EnvelopeError>& r) {
  return r ? "ok" : r.error().to_string();
}

TEST(IdentityEnvelope, OpensAnEnvelopeSealedElsewhere) {
  const auto bytes = *base::hex::decode_array<209>(kEnvelope);
  auto env = IdentityEnvelope::from_bytes(bytes);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->to_bytes(), bytes);
  const auto secret = *base::hex::decode_array<32>(kTargetSecret);
  const EntityId signer(*base::hex::decode_array<32>(kSigner));
  auto kp = IdentityEnvelope::open(*env, secret, fixture_binding(), signer);
  ASSERT_TRUE(kp) << kp.error().to_string();
  EXPECT_FALSE(kp->is_read_only());
  EXPECT_EQ(kp->entity_id(), signer);
  EXPECT_EQ(kp->secret_bytes(), base::SecretBytes<32>(fixture_seed()));
  const auto source = EntityKeypair::from_bytes(fixture_seed());
  EXPECT_EQ(kp->origin_hash(), source.origin_hash());
  EXPECT_EQ(kp->node_id(), source.node_id());
}

TEST(IdentityEnvelope, EveryTamperedByteIsRefused) {
  const auto good = *base::hex::decode_array<209>(kEnvelope);
  const auto secret = *base::hex::decode_array<32>(kTargetSecret);
  const EntityId signer(*base::hex::decode_array<32>(kSigner));
  for (size_t i = 0; i < good.size(); ++i) {
    auto bad = good;
    bad[i] ^= 0x10;
    auto env = IdentityEnvelope::from_bytes(bad);
    if (i == 0) {
      ASSERT_FALSE(env);
      EXPECT_EQ(env.error().to_string(),
                "identity envelope: unknown wire version 0x11 (expected 0x01)");
      continue;
    }
    ASSERT_TRUE(env);
    // target_pub is attested; the ephemeral key and the seal are only
    // opened; a different signer is refused before anything else.
    const E want = i < 33    ? E::AttestationInvalid
                   : i < 113 ? E::SealOpenFailed
                   : i < 145 ? E::InvalidSignerKey
                             : E::AttestationInvalid;
    auto kp = IdentityEnvelope::open(*env, secret, fixture_binding(), signer);
    ASSERT_FALSE(kp) << "byte " << i;
    EXPECT_EQ(kp.error().kind, want) << "byte " << i;
  }
}

class Envelope : public ::testing::Test {
 protected:
  EntityKeypair source = EntityKeypair::generate();
  base::SecretBytes<32> target_secret = random_secret();
  base::X25519PublicKey target_pub = base::x25519_public_key(target_secret);
  std::array<uint8_t, 32> binding = CausalLink{11, 0, 3, 99}.to_bytes();

  static base::SecretBytes<32> random_secret() {
    base::SecretBytes<32> s;
    base::random_bytes(s.span());
    return s;
  }
  IdentityEnvelope seal() { return *IdentityEnvelope::create(source, target_pub, binding); }
};

TEST_F(Envelope, RoundTripsAndRefusesInCheckOrder) {
  const auto env = seal();
  const auto bytes = env.to_bytes();
  EXPECT_EQ(bytes.size(), 209u);
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(*IdentityEnvelope::from_bytes(bytes), env);
  EXPECT_EQ(env.signer_pub(), source.entity_id());

  auto kp = IdentityEnvelope::open(env, target_secret, binding, source.entity_id());
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->entity_id(), source.entity_id());
  EXPECT_EQ(kp->origin_hash(), source.origin_hash());
  EXPECT_EQ(kp->node_id(), source.node_id());
  EXPECT_EQ(kp->secret_bytes(), source.secret_bytes());

  auto other_binding = binding;
  other_binding[31] ^= 1;
  const auto other_node = random_secret();
  const auto stranger = EntityKeypair::generate();
  EXPECT_EQ(text(IdentityEnvelope::open(env, target_secret, other_binding, source.entity_id())),
            "identity envelope: attestation signature invalid");
  EXPECT_EQ(text(IdentityEnvelope::open(env, other_node, binding, source.entity_id())),
            "identity envelope: seal_open failed (wrong target key or tampered ciphertext)");
  // The signer is checked first: with a wrong secret and binding too.
  EXPECT_EQ(text(IdentityEnvelope::open(env, other_node, other_binding, stranger.entity_id())),
            "identity envelope: signer_pub is not a valid ed25519 point");
}

TEST_F(Envelope, RefusesASeedThatIsNotTheSigners) {
  // Another entity re-signs someone else's sealed seed as its own: the
  // attestation and the seal both hold, the seed belongs to `source`.
  const auto env = seal();
  const auto thief = EntityKeypair::generate();
  auto bytes = env.to_bytes();
  std::array<uint8_t, 64> msg;
  std::copy(target_pub.begin(), target_pub.end(), msg.begin());
  std::copy(binding.begin(), binding.end(), msg.begin() + 32);
  const auto sig = thief.sign(msg);
  std::copy(thief.entity_id().bytes().begin(), thief.entity_id().bytes().end(), bytes.begin() + 113);
  std::copy(sig.begin(), sig.end(), bytes.begin() + 145);
  auto forged = *IdentityEnvelope::from_bytes(bytes);
  EXPECT_EQ(IdentityEnvelope::open(forged, target_secret, binding, thief.entity_id()).error().kind,
            E::AttestationInvalid);
}

TEST_F(Envelope, SignerThatIsNoCurvePoint) {
  auto bytes = seal().to_bytes();
  std::array<uint8_t, 32> y2{2};  // y = 2 has no x on the curve
  std::copy(y2.begin(), y2.end(), bytes.begin() + 113);
  auto env = *IdentityEnvelope::from_bytes(bytes);
  EXPECT_EQ(IdentityEnvelope::open(env, target_secret, binding, EntityId(y2)).error().kind,
            E::InvalidSignerKey);
}

TEST_F(Envelope, RefusesPublicOnlySourcesAndLowOrderTargets) {
  auto ro = IdentityEnvelope::create(EntityKeypair::public_only(source.entity_id()), target_pub,
                                     binding);
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().to_string(),
            "identity envelope: source keypair is public-only; cannot attest");
  // Sealing to a low-order point would give a shared secret everyone knows.
  const std::array<uint8_t, 32> zero{};
  auto weak = IdentityEnvelope::create(source, zero, binding);
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error().kind, E::WeakTargetKey);
}

TEST_F(Envelope, EachSealIsFresh) {
  const auto a = seal(), b = seal();
  EXPECT_NE(a.ephemeral_pub(), b.ephemeral_pub());
  EXPECT_NE(a.sealed_seed(), b.sealed_seed());
  EXPECT_TRUE(IdentityEnvelope::open(a, target_secret, binding, source.entity_id()));
  EXPECT_TRUE(IdentityEnvelope::open(b, target_secret, binding, source.entity_id()));
}

TEST(IdentityEnvelope, UnknownVersionText) {
  std::array<uint8_t, 209> bytes{};
  bytes[0] = 0x02;
  EXPECT_EQ(IdentityEnvelope::from_bytes(bytes).error().to_string(),
            "identity envelope: unknown wire version 0x02 (expected 0x01)");
  EXPECT_EQ(EnvelopeError{E::OriginMismatch}.to_string(),
            "identity envelope: decrypted seed's origin_hash does not match expected");
}

ssize_t failing_getrandom(void*, size_t, unsigned) {
  errno = EIO;
  return -1;
}

TEST(IdentityEnvelopeDeathTest, FailingRandomSourceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto source = EntityKeypair::from_bytes(fixture_seed());
  const auto target = base::x25519_public_key(*base::hex::decode_array<32>(kTargetSecret));
  EXPECT_DEATH(
      {
        base::detail::replace_getrandom(&failing_getrandom);
        (void)IdentityEnvelope::create(source, target, fixture_binding());
      },
      "FATAL: IdentityEnvelope::seal getrandom failure \\(.*\\); aborting to avoid weak X25519 "
      "ephemeral");
}

}  // namespace
}  // namespace zav::zura
