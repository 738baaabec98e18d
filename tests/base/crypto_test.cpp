#include <sodium.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/aead.h"
#include "base/detail/random_source.h"
#include "base/ed25519.h"
#include "base/random.h"
#include "base/secure.h"
#include "base/x25519.h"

namespace zav::base {
namespace {

std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <size_t N>
std::array<uint8_t, N> arr(std::string_view hex) {
  auto v = unhex(hex);
  EXPECT_EQ(v.size(), N) << hex;
  std::array<uint8_t, N> out{};
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

std::string tohex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool all_zero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// ---- Ed25519 ----

struct SignVector {
  const char* name;
  const char* seed;
  const char* public_key;
  std::vector<uint8_t> message;
  const char* signature;
};

std::vector<SignVector> sign_vectors() {
  std::vector<uint8_t> long_message(1023);
  for (size_t i = 0; i < long_message.size(); ++i) long_message[i] = static_cast<uint8_t>(i * 7 + 3);
  return {
      {"RFC 8032 test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", {},
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"RFC 8032 test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", unhex("72"),
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"RFC 8032 test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", unhex("af82"),
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"RFC 8032 test SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       unhex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"),
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
      // The key of RFC 8032 test 1024 over a 1023-byte message (signature
      // from an independent implementation).
      {"1023-byte message", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e", long_message,
       "fbb5917a6059e4d3fd7ffed86740a66431a36225b2f27ac89fc662e625ac4e406c1b1b1830afd61f89bca731059963c2d48bacf6b1a5868ddbdde90cecc59409"},
  };
}

TEST(Ed25519, KnownAnswersSignAndVerify) {
  for (const auto& v : sign_vectors()) {
    SCOPED_TRACE(v.name);
    auto seed = arr<32>(v.seed);
    auto kp = Ed25519Keypair::from_seed(seed);
    EXPECT_EQ(tohex(kp.public_key()), v.public_key);
    EXPECT_EQ(tohex(ed25519_public_key(seed)), v.public_key);
    EXPECT_EQ(tohex(kp.seed()), v.seed);
    auto sig = kp.sign(v.message);
    EXPECT_EQ(tohex(sig), v.signature);
    EXPECT_EQ(ed25519_verify(kp.public_key(), v.message, sig), VerifyOutcome::Valid);
  }
}

TEST(Ed25519, AlteredMessageOrSignatureIsSignatureInvalid) {
  auto v = sign_vectors()[2];
  auto key = arr<32>(v.public_key);
  auto sig = arr<64>(v.signature);
  auto msg = v.message;
  msg[1] ^= 0x01;
  EXPECT_EQ(ed25519_verify(key, msg, sig), VerifyOutcome::SignatureInvalid);
  msg = v.message;
  msg.push_back(0);
  EXPECT_EQ(ed25519_verify(key, msg, sig), VerifyOutcome::SignatureInvalid);
  for (size_t byte : {0, 31, 32, 63}) {
    auto bad = sig;
    bad[byte] ^= 0x04;
    EXPECT_EQ(ed25519_verify(key, v.message, bad), VerifyOutcome::SignatureInvalid) << byte;
  }
  // The same signature under another valid key.
  auto other = arr<32>(sign_vectors()[0].public_key);
  EXPECT_EQ(ed25519_verify(other, v.message, sig), VerifyOutcome::SignatureInvalid);
}

// S + L has the same value modulo the group order, so only the canonical
// check refuses it.
TEST(Ed25519, NonCanonicalSIsSignatureInvalid) {
  auto v = sign_vectors()[0];
  auto sig = arr<64>(v.signature);
  auto order = arr<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(ed25519_verify(arr<32>(v.public_key), v.message, sig), VerifyOutcome::SignatureInvalid);
}

// The eight points of small order (identity, order 2, 4 and 8), each in its
// canonical encoding, plus the order-4 point with the sign bit set.
constexpr const char* kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
};

// A small-order key decodes, so it is a signature failure, not a key
// failure. With A and R the identity and S = 0 the cofactorless equation
// holds (0·B − k·A = identity = R): only the small-order rule refuses it.
TEST(Ed25519, SmallOrderKeyIsSignatureInvalid) {
  auto msg = bytes_of("small order");
  for (const char* hex : kSmallOrder) {
    auto key = arr<32>(hex);
    Ed25519Signature sig{};
    sig[0] = 1;  // R = identity, S = 0
    EXPECT_EQ(ed25519_verify(key, msg, sig), VerifyOutcome::SignatureInvalid) << hex;
    EXPECT_EQ(ed25519_verify(key, msg, arr<64>(sign_vectors()[0].signature)),
              VerifyOutcome::SignatureInvalid)
        << hex;
  }
}

TEST(Ed25519, SmallOrderROrAllZeroSignatureIsSignatureInvalid) {
  auto v = sign_vectors()[0];
  auto key = arr<32>(v.public_key);
  EXPECT_EQ(ed25519_verify(key, v.message, Ed25519Signature{}), VerifyOutcome::SignatureInvalid);
  auto sig = arr<64>(v.signature);
  for (const char* hex : kSmallOrder) {
    auto r = arr<32>(hex);
    std::copy(r.begin(), r.end(), sig.begin());
    EXPECT_EQ(ed25519_verify(key, v.message, sig), VerifyOutcome::SignatureInvalid) << hex;
  }
}

// y = 2 has no x on the curve: the key does not decode. Reported as such
// even though the signature bytes are well formed.
TEST(Ed25519, UndecodableKeyIsKeyInvalid) {
  auto sig = arr<64>(sign_vectors()[0].signature);
  for (const char* hex : {"0200000000000000000000000000000000000000000000000000000000000000",
                          "0200000000000000000000000000000000000000000000000000000000000080"}) {
    EXPECT_EQ(ed25519_verify(arr<32>(hex), {}, sig), VerifyOutcome::KeyInvalid) << hex;
    EXPECT_EQ(ed25519_verify(arr<32>(hex), {}, Ed25519Signature{}), VerifyOutcome::KeyInvalid);
  }
}

// y = p + 3 encodes the same point as y = 3: it decodes, so its failure is
// a signature failure (the library refuses non-canonical keys outright).
TEST(Ed25519, NonCanonicalKeyEncodingIsSignatureInvalid) {
  auto key = arr<32>("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_EQ(ed25519_verify(key, {}, arr<64>(sign_vectors()[0].signature)),
            VerifyOutcome::SignatureInvalid);
}

// A key with a torsion component (a·B plus a point of order 8) is neither of
// small order nor undecodable. When 8 divides k, k·A equals k·a·B and the
// cofactorless equation holds, so the strict rule accepts the signature; a
// subgroup check in place of plain decoding would wrongly call the key
// invalid. Vectors built with an independent implementation.
TEST(Ed25519, MixedOrderKeyFollowsTheEquation) {
  auto key = arr<32>("b502ff3d92e31d8190b4aa4ea0414005167fad089c4de9dac8a2fc850fed4f58");
  ASSERT_TRUE(sodium_init() >= 0);
  ASSERT_EQ(crypto_core_ed25519_is_valid_point(key.data()), 0);
  EXPECT_EQ(ed25519_verify(key, bytes_of("mixed-order key 7"),
                           arr<64>("785bb0262dfb1ab0b420a7a000ac6b1fde14af8e4e340fd8a66d3f5864efe66f"
                                   "4bc9fa397d9ee11e9066fdb470be6973e24d304952aa6c40b6647ae3df4c1605")),
            VerifyOutcome::Valid);
  // Same construction where k is odd: the torsion term remains.
  EXPECT_EQ(ed25519_verify(key, bytes_of("mixed-order key 0"),
                           arr<64>("785bb0262dfb1ab0b420a7a000ac6b1fde14af8e4e340fd8a66d3f5864efe66f"
                                   "0b87507d013a42f2a776dd4c1f1e79546d0cf58fbc93bc397ae884b9f08e4b09")),
            VerifyOutcome::SignatureInvalid);
}

TEST(Ed25519, SeedsGiveDistinctDeterministicKeys) {
  std::array<uint8_t, 32> a{}, b{};
  b[31] = 1;
  auto ka = Ed25519Keypair::from_seed(a), kb = Ed25519Keypair::from_seed(b);
  EXPECT_NE(ka.public_key(), kb.public_key());
  EXPECT_EQ(ka.public_key(), Ed25519Keypair::from_seed(a).public_key());
  auto sig = ka.sign(bytes_of("m"));
  EXPECT_EQ(sig, ka.sign(bytes_of("m")));
  EXPECT_EQ(ed25519_verify(kb.public_key(), bytes_of("m"), sig), VerifyOutcome::SignatureInvalid);
}

// ---- X25519 ----

TEST(X25519, Rfc7748ScalarMultiplication) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The high bit of this u is set and must be ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    auto r = x25519(arr<32>(c.scalar), arr<32>(c.u));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(tohex(r->span()), c.out);
  }
}

TEST(X25519, Rfc7748Iterated) {
  std::array<uint8_t, 32> k{}, u{};
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    auto r = x25519(k, u);
    ASSERT_TRUE(r.has_value());
    u = k;
    std::copy(r->data(), r->data() + 32, k.begin());
    if (i == 1) {
      EXPECT_EQ(tohex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(tohex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellman) {
  auto alice = arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = x25519_public_key(alice);
  auto bob_pub = x25519_public_key(bob);
  EXPECT_EQ(tohex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(tohex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = x25519(alice, bob_pub);
  auto ba = x25519(bob, alice_pub);
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_EQ(tohex(ab->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*ab, *ba);
}

TEST(X25519, LowOrderPeerKeyIsRefused) {
  auto secret = arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000",
                        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"}) {
    auto r = x25519(secret, arr<32>(u));
    ASSERT_FALSE(r.has_value()) << u;
    EXPECT_EQ(r.error(), zero_shared_secret());
    EXPECT_EQ(r.error().to_string(), "invalid key: X25519 shared secret is all zeros");
  }
}

// ---- AEAD ----

constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

struct AeadFixture : ::testing::Test {
  std::array<uint8_t, 32> key = [] {
    std::array<uint8_t, 32> k;
    for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(0x80 + i);
    return k;
  }();
  std::vector<uint8_t> aad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::vector<uint8_t> plaintext{bytes_of(kSunscreen).begin(), bytes_of(kSunscreen).end()};
  std::array<uint8_t, 12> nonce = arr<12>("070000004041424344454647");
  std::array<uint8_t, 24> xnonce = arr<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
};

using Aead = AeadFixture;

// RFC 8439 §2.8.2.
constexpr const char* kChaChaCiphertext =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
    "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
    "3ff4def08e4b7a9de576d26586cec64b6116";
constexpr const char* kChaChaTag = "1ae10b594f09e26a7e902ecbd0600691";
// The XChaCha20-Poly1305 draft's AEAD vector.
constexpr const char* kXChaChaCiphertext =
    "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
    "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
    "21f9664c97637da9768812f615c68b13b52e";
constexpr const char* kXChaChaTag = "c0875924c1c7987947deafd8780acf49";

TEST_F(Aead, ChaChaKnownAnswerInPlace) {
  auto buf = plaintext;
  auto tag = chacha20poly1305_seal_in_place(key, nonce, aad, buf);
  EXPECT_EQ(tohex(buf), kChaChaCiphertext);
  EXPECT_EQ(tohex(tag), kChaChaTag);
  ASSERT_TRUE(chacha20poly1305_open_in_place(key, nonce, aad, buf, tag).has_value());
  EXPECT_EQ(buf, plaintext);
}

TEST_F(Aead, XChaChaKnownAnswerInPlace) {
  auto buf = plaintext;
  auto tag = xchacha20poly1305_seal_in_place(key, xnonce, aad, buf);
  EXPECT_EQ(tohex(buf), kXChaChaCiphertext);
  EXPECT_EQ(tohex(tag), kXChaChaTag);
  ASSERT_TRUE(xchacha20poly1305_open_in_place(key, xnonce, aad, buf, tag).has_value());
  EXPECT_EQ(buf, plaintext);
}

TEST_F(Aead, AllocatingFormsAppendTheTag) {
  auto sealed = chacha20poly1305_seal(key, nonce, aad, plaintext);
  EXPECT_EQ(tohex(sealed), std::string(kChaChaCiphertext) + kChaChaTag);
  auto opened = chacha20poly1305_open(key, nonce, aad, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plaintext);

  auto xsealed = xchacha20poly1305_seal(key, xnonce, aad, plaintext);
  EXPECT_EQ(tohex(xsealed), std::string(kXChaChaCiphertext) + kXChaChaTag);
  auto xopened = xchacha20poly1305_open(key, xnonce, aad, xsealed);
  ASSERT_TRUE(xopened.has_value());
  EXPECT_EQ(*xopened, plaintext);

  // An empty message is just a tag.
  auto empty = chacha20poly1305_seal(key, nonce, {}, {});
  EXPECT_EQ(empty.size(), kAeadTagSize);
  auto back = chacha20poly1305_open(key, nonce, {}, empty);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());
}

// Every change to what the tag covers fails with the one error and leaves
// the buffer all zeros.
TEST_F(Aead, TamperingFailsAndLeavesNoPlaintext) {
  auto ct = plaintext;
  auto tag = chacha20poly1305_seal_in_place(key, nonce, aad, ct);
  auto xct = plaintext;
  auto xtag = xchacha20poly1305_seal_in_place(key, xnonce, aad, xct);

  struct Case {
    const char* name;
    size_t ct_flip = SIZE_MAX, tag_flip = SIZE_MAX, aad_flip = SIZE_MAX, nonce_flip = SIZE_MAX,
           key_flip = SIZE_MAX;
  };
  const Case cases[] = {
      {"ciphertext first byte", 0}, {"ciphertext last byte", ct.size() - 1},
      {"tag", SIZE_MAX, 15},        {"aad", SIZE_MAX, SIZE_MAX, 3},
      {"nonce", SIZE_MAX, SIZE_MAX, SIZE_MAX, 11}, {"key", SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX, 0},
  };
  auto flip = [](auto& bytes, size_t at) {
    if (at != SIZE_MAX) bytes[at] ^= 0x01;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = key;
    auto a = aad;
    flip(k, c.key_flip);
    flip(a, c.aad_flip);

    auto buf = ct;
    auto t = tag;
    auto n = nonce;
    flip(buf, c.ct_flip);
    flip(t, c.tag_flip);
    flip(n, c.nonce_flip);
    auto r = chacha20poly1305_open_in_place(k, n, a, buf, t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), authentication_failed());
    EXPECT_EQ(r.error().to_string(), "decryption error: authentication failed");
    EXPECT_TRUE(all_zero(buf));

    auto xbuf = xct;
    auto xt = xtag;
    auto xn = xnonce;
    flip(xbuf, c.ct_flip);
    flip(xt, c.tag_flip);
    flip(xn, c.nonce_flip == SIZE_MAX ? SIZE_MAX : 23);
    auto xr = xchacha20poly1305_open_in_place(k, xn, a, xbuf, xt);
    ASSERT_FALSE(xr.has_value());
    EXPECT_EQ(xr.error(), authentication_failed());
    EXPECT_TRUE(all_zero(xbuf));
  }

  // Truncating or extending the sealed form also fails.
  auto sealed = chacha20poly1305_seal(key, nonce, aad, plaintext);
  auto shorter = sealed;
  shorter.erase(shorter.begin());
  EXPECT_EQ(chacha20poly1305_open(key, nonce, aad, shorter).error(),
            authentication_failed());
  auto longer = sealed;
  longer.push_back(0);
  EXPECT_EQ(chacha20poly1305_open(key, nonce, aad, longer).error(),
            authentication_failed());
}

TEST_F(Aead, SealedFormShorterThanTagIsRefused) {
  for (size_t n : {0, 1, 15}) {
    std::vector<uint8_t> sealed(n);
    auto r = chacha20poly1305_open(key, nonce, aad, sealed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ciphertext_too_short());
    auto xr = xchacha20poly1305_open(key, xnonce, aad, sealed);
    ASSERT_FALSE(xr.has_value());
    EXPECT_EQ(xr.error(), ciphertext_too_short());
  }
}

// ---- Random ----

// A scripted stand-in for getrandom(2). Plain function pointers cannot
// capture, so the script lives in globals reset by the fixture.
struct Script {
  std::vector<size_t> requests;
  int eintr_first = 0;    // fail this many calls with EINTR first
  size_t max_answer = 0;  // answer with at most this many bytes (0: all)
  int fail_errno = 0;     // fail every call with this errno
  uint8_t next = 0;       // bytes handed out count up from here
};
Script g_script;

ssize_t scripted_getrandom(void* buf, size_t len, unsigned) {
  g_script.requests.push_back(len);
  if (g_script.fail_errno != 0) {
    errno = g_script.fail_errno;
    return -1;
  }
  if (g_script.eintr_first > 0) {
    --g_script.eintr_first;
    errno = EINTR;
    return -1;
  }
  size_t n = g_script.max_answer != 0 ? std::min(len, g_script.max_answer) : len;
  for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(buf)[i] = g_script.next++;
  return static_cast<ssize_t>(n);
}

class Random : public ::testing::Test {
 protected:
  void use_script() {
    g_script = {};
    previous_ = detail::replace_getrandom(&scripted_getrandom);
    replaced_ = true;
  }
  void TearDown() override {
    if (replaced_) detail::replace_getrandom(previous_);
  }

 private:
  detail::GetrandomFn previous_ = nullptr;
  bool replaced_ = false;
};

// Every byte comes from the source in order, whatever the source returns.
void expect_counting(std::span<const uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i], static_cast<uint8_t>(i)) << "byte " << i;
  }
}

TEST_F(Random, RequestsAtMost256Bytes) {
  use_script();
  std::vector<uint8_t> out(1000);
  random_bytes(out);
  EXPECT_THAT(g_script.requests, ::testing::ElementsAre(256, 256, 256, 232));
  expect_counting(out);
}

TEST_F(Random, RetriesInterruptionsAndShortAnswers) {
  use_script();
  g_script.eintr_first = 3;
  g_script.max_answer = 7;
  std::vector<uint8_t> out(30);
  random_bytes(out);
  EXPECT_EQ(g_script.requests.size(), 3u + 5u);  // 30 bytes in answers of 7
  expect_counting(out);
}

TEST_F(Random, EmptyRequestDoesNotCallTheSource) {
  use_script();
  random_bytes({});
  EXPECT_TRUE(g_script.requests.empty());
}

TEST_F(Random, SystemSourceGivesFreshValues) {
  auto a = random_array<32>(), b = random_array<32>();
  EXPECT_NE(a, b);
  EXPECT_NE(random_u64(), random_u64());
}

using RandomDeathTest = Random;

TEST_F(RandomDeathTest, FailureIsFatalWithTheCallersText) {
  EXPECT_DEATH(
      {
        use_script();
        g_script.fail_errno = EPERM;
        SecretBytes<32> seed;
        random_bytes(seed.span(),
                     "EntityKeypair::generate getrandom failure ({}); aborting to avoid weak "
                     "ed25519 secret");
      },
      "^FATAL: EntityKeypair::generate getrandom failure \\(Operation not permitted \\(os error "
      "1\\)\\); aborting to avoid weak ed25519 secret\n$");
  EXPECT_DEATH(
      {
        use_script();
        g_script.fail_errno = ENOSYS;
        (void)random_u64();
      },
      "^FATAL: getrandom failure \\(Function not implemented \\(os error 38\\)\\); aborting\n$");
}

// ---- Secure helpers ----

TEST(Secure, ConstantTimeEqual) {
  auto a = unhex("00112233"), b = unhex("00112233"), last = unhex("00112234"),
       shorter = unhex("001122");
  EXPECT_TRUE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(a, last));
  EXPECT_FALSE(constant_time_equal(a, shorter));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

TEST(Secure, ZeroAndSecretBytes) {
  auto buf = unhex("deadbeef");
  secure_zero(buf);
  EXPECT_TRUE(all_zero(buf));

  auto raw = arr<4>("01020304");
  SecretBytes<4> s(raw);
  SecretBytes<4> copy = s;
  EXPECT_EQ(copy, s);
  SecretBytes<4> moved = std::move(copy);
  EXPECT_EQ(moved, s);
  EXPECT_TRUE(all_zero(copy.span()));  // NOLINT(bugprone-use-after-move): moved-from is wiped
  EXPECT_FALSE(moved == SecretBytes<4>());

  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "SecretBytes<4>(redacted)");
  EXPECT_EQ(::testing::PrintToString(s), "SecretBytes<4>(redacted)");
}

TEST(Secure, SecretBytesWipesItsStorageOnDestruction) {
  alignas(SecretBytes<16>) unsigned char storage[sizeof(SecretBytes<16>)];
  std::array<uint8_t, 16> raw;
  raw.fill(0xA5);
  auto* s = new (storage) SecretBytes<16>(raw);
  ASSERT_EQ(s->data()[0], 0xA5);
  s->~SecretBytes();
  EXPECT_TRUE(all_zero({storage, sizeof storage}));
}

}  // namespace
}  // namespace zav::base
