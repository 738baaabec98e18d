#include <sodium.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/blake2s.h"
#include "base/blake3.h"
#include "base/siphash.h"
#include "base/xxh3.h"

namespace zav::base {
namespace {

std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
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

// Input pattern of the published BLAKE3 vectors: byte i is i mod 251.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// Feeds `data` in pieces of growing, uneven sizes.
template <class H>
void feed_unevenly(H& h, std::span<const uint8_t> data) {
  size_t at = 0, step = 1;
  while (at < data.size()) {
    size_t n = std::min(step, data.size() - at);
    h.update(data.subspan(at, n));
    at += n;
    step = step * 3 + 1;
  }
}

// ---- XXH3-64 ----

TEST(Xxh3, EmptyInputWithSeedZero) {
  EXPECT_EQ(xxh3_64(std::span<const uint8_t>{}), 0x2D06800538D394C2ULL);
  EXPECT_EQ(xxh3_64(std::string_view{}), 0x2D06800538D394C2ULL);
  EXPECT_EQ(Xxh3Hasher().digest(), 0x2D06800538D394C2ULL);
}

TEST(Xxh3, TextAndBytesAgreeAndSeedMatters) {
  EXPECT_EQ(xxh3_64("a"), xxh3_64(std::array<uint8_t, 1>{0x61}));
  EXPECT_NE(xxh3_64("a"), xxh3_64("a", 1));
  EXPECT_EQ(xxh3_64("a", 0), xxh3_64("a"));
}

// The library takes different paths at 16, 128 and 240 bytes and for long
// inputs; the streaming state must agree with the one-shot hash on all.
TEST(Xxh3, StreamingMatchesOneShotAcrossLengths) {
  auto data = pattern(5000);
  for (size_t n : {0, 1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 1024, 4999}) {
    std::span<const uint8_t> in(data.data(), n);
    for (uint64_t seed : {uint64_t{0}, uint64_t{0x9E3779B97F4A7C15}}) {
      Xxh3Hasher h(seed);
      feed_unevenly(h, in);
      EXPECT_EQ(h.digest(), xxh3_64(in, seed)) << "n=" << n << " seed=" << seed;
    }
  }
}

TEST(Xxh3, ResetKeepsSeedAndCopyForks) {
  Xxh3Hasher h(42);
  h.update("abc");
  Xxh3Hasher fork = h;
  fork.update("def");
  EXPECT_EQ(h.digest(), xxh3_64("abc", 42));
  EXPECT_EQ(fork.digest(), xxh3_64("abcdef", 42));
  h.reset();
  h.update("xyz");
  EXPECT_EQ(h.digest(), xxh3_64("xyz", 42));
}

// ---- SipHash ----

// SipHash-1-3 of bytes 00..n-1 under key 00..0f, n = 0..16.
constexpr uint64_t kSip13Counting[] = {
    0xabac0158050fc4dcULL, 0xc9f49bf37d57ca93ULL, 0x82cb9b024dc7d44dULL, 0x8bf80ab8e7ddf7fbULL,
    0xcf75576088d38328ULL, 0xdef9d52f49533b67ULL, 0xc50d2b50c59f22a7ULL, 0xd3927d989bb11140ULL,
    0x369095118d299a8eULL, 0x25a48eb36c063de4ULL, 0x79de85ee92ff097fULL, 0x70c118c1f94dc352ULL,
    0x78a384b157b4d9a2ULL, 0x306f760c1229ffa7ULL, 0x605aa111c0f95d34ULL, 0xd320d86d2a519956ULL,
    0xcc4fdd1a7d908b66ULL,
};

SipKey counting_key() {
  auto k = counting(16);
  return SipKey::from_bytes(std::span<const uint8_t, 16>(k.data(), 16));
}

TEST(SipHash, KeyFromBytesIsLittleEndian) {
  EXPECT_EQ(counting_key(), (SipKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}));
}

TEST(SipHash, Sip13KnownAnswers) {
  auto data = counting(16);
  for (size_t n = 0; n <= 16; ++n) {
    EXPECT_EQ(siphash13({data.data(), n}, counting_key()), kSip13Counting[n]) << "n=" << n;
  }
  EXPECT_EQ(siphash13({}), 0xd1fba762150c532cULL);
}

// The same compression and finalisation with 2 and 4 rounds is the
// published SipHash-2-4, which the crypto library implements: agreement on
// every length up to 64 checks the block, tail and length handling.
TEST(SipHash, TwoFourRoundsMatchCryptoLibrary) {
  ASSERT_GE(sodium_init(), 0);
  auto key = counting(16);
  auto data = counting(64);
  using Sip24 = SipHasher<2, 4>;
  EXPECT_EQ(Sip24(counting_key()).finish(), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(Sip24(counting_key()).write({data.data(), 15}).finish(), 0xa129ca6149be45e5ULL);
  for (size_t n = 0; n <= 64; ++n) {
    uint8_t out[crypto_shorthash_siphash24_BYTES];
    crypto_shorthash_siphash24(out, data.data(), n, key.data());
    uint64_t expected = 0;
    for (int i = 7; i >= 0; --i) expected = (expected << 8) | out[i];
    EXPECT_EQ(Sip24(counting_key()).write({data.data(), n}).finish(), expected)
        << "n=" << n;
  }
}

// The framings callers use, against values computed independently over the
// framed byte strings.
TEST(SipHash, FramingWriters) {
  EXPECT_EQ(SipHasher13().write_u64(0x0123456789abcdefULL).finish(), 0x8662046e52264db8ULL);
  EXPECT_EQ(SipHasher13().write_str("zav.tool/name").finish(), 0x38240fafe92ac2deULL);
  EXPECT_EQ(SipHasher13().write_u16(7).write_u32(3).finish(), 0x8861584e4074a0bbULL);

  // kind index, version byte, text, length-prefixed hash, u64, one byte.
  auto hash = counting(32);
  SipHasher13 h;
  h.write_u64(1).write_u8(1).write_str("mem://x").write_length_prefixed(hash).write_u64(1234)
      .write_u8(5);
  EXPECT_EQ(h.finish(), 0x3989aa9abe48dc92ULL);
}

TEST(SipHash, SplitsDoNotChangeTheHash) {
  std::vector<uint8_t> big(1000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  SipHasher13 h(counting_key());
  size_t at = 0, step = 1;
  while (at < big.size()) {
    size_t n = std::min(step, big.size() - at);
    h.write({big.data() + at, n});
    at += n;
    step = step % 11 + 1;
  }
  EXPECT_EQ(h.finish(), 0x306e1b07a5441da1ULL);
  EXPECT_EQ(siphash13(big, counting_key()), 0x306e1b07a5441da1ULL);

  // An integer written after an unaligned tail equals its bytes.
  SipHasher13 a, b;
  a.write_u8(9).write_u64(0x1122334455667788ULL);
  b.write(std::array<uint8_t, 9>{9, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
  EXPECT_EQ(a.finish(), b.finish());

  // finish() does not consume: writing may go on.
  SipHasher13 c;
  c.write_str("ab");
  (void)c.finish();
  c.write_str("cd");
  EXPECT_EQ(c.finish(), SipHasher13().write_str("ab").write_str("cd").finish());
}

// ---- BLAKE2s ----

TEST(Blake2s, Rfc7693Abc) {
  EXPECT_EQ(tohex(blake2s_256(bytes_of("abc"))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(tohex(blake2s_256({})),
            "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
}

// RFC 7693 Appendix E: every digest length 16, 20, 28, 32 over inputs of
// 0, 3, 64, 65, 255 and 1024 bytes, unkeyed and keyed, folded into one
// BLAKE2s-256.
TEST(Blake2s, Rfc7693SelfTestGrandHash) {
  auto seq = [](size_t len, uint32_t seed) {
    std::vector<uint8_t> out(len);
    uint32_t a = 0xDEAD4BADu * seed, b = 1;
    for (size_t i = 0; i < len; ++i) {
      uint32_t t = a + b;
      a = b;
      b = t;
      out[i] = static_cast<uint8_t>(t >> 24);
    }
    return out;
  };
  std::vector<uint8_t> all;
  for (size_t outlen : {16, 20, 28, 32}) {
    for (size_t inlen : {0, 3, 64, 65, 255, 1024}) {
      auto in = seq(inlen, static_cast<uint32_t>(inlen));
      std::vector<uint8_t> md(outlen);
      ASSERT_TRUE(blake2s(md, in).has_value());
      all.insert(all.end(), md.begin(), md.end());
      auto key = seq(outlen, static_cast<uint32_t>(outlen));
      ASSERT_TRUE(blake2s(md, in, key).has_value());
      all.insert(all.end(), md.begin(), md.end());
    }
  }
  EXPECT_EQ(tohex(blake2s_256(all)),
            "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

TEST(Blake2s, KeyedWithBytesAndLabels) {
  auto key = counting(32);
  EXPECT_EQ(tohex(*blake2s_256_keyed(key, {})),
            "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
  EXPECT_EQ(tohex(*blake2s_256_keyed(key, counting(255))),
            "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd");
  // A short-id label as key over a 32-byte id.
  auto id = unhex("0123456789abcdef000000000000000000000000000000000000000000000000");
  EXPECT_EQ(tohex(*blake2s_256_keyed("ljh-pikirw-l0", id)),
            "193d86e622ad10f833e9e15437572bb23aa986541b5aaf7fcfb1c9c72ea881f2");
  EXPECT_EQ(tohex(*blake2s_256_keyed("rra-qiol-qf-y8", id)),
            "15906987272f42486d855fb235ecc7268641a6657ef71c113b950994efd96ce2");
}

TEST(Blake2s, ShortDigestIsItsOwnHash) {
  std::array<uint8_t, 1> one;
  ASSERT_TRUE(blake2s(one, bytes_of("abc")).has_value());
  EXPECT_EQ(one[0], 0x0d);
}

TEST(Blake2s, RefusesBadLengths) {
  std::vector<uint8_t> key33(33), out33(33), out32(32);
  struct Case {
    std::span<uint8_t> out;
    std::span<const uint8_t> key;
    HashErrorKind kind;
    const char* text;
  } cases[] = {
      {{}, {}, HashErrorKind::InvalidDigestLength,
       "BLAKE2s digest length must be 1 to 32 bytes, got 0"},
      {out33, {}, HashErrorKind::InvalidDigestLength,
       "BLAKE2s digest length must be 1 to 32 bytes, got 33"},
      {out32, key33, HashErrorKind::KeyTooLong, "BLAKE2s key must be at most 32 bytes, got 33"},
  };
  for (const auto& c : cases) {
    auto r = blake2s(c.out, bytes_of("x"), c.key);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  auto r = blake2s_256_keyed(key33, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HashErrorKind::KeyTooLong);
  EXPECT_TRUE(blake2s_256_keyed(std::span<const uint8_t>(key33).first(32), {}).has_value());
}

// ---- BLAKE3 ----

constexpr std::string_view kBlake3Key = "whats the Elvish word for friend";
constexpr std::string_view kBlake3Context = "BLAKE3 2019-12-27 16:29:52 test vectors context";

std::span<const uint8_t, 32> blake3_key() {
  return std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(kBlake3Key.data()), 32);
}

struct Blake3Vector {
  size_t length;
  const char* hash;
  const char* keyed;
  const char* derived;
};

// First 32 output bytes of the published vectors (input byte i = i mod 251).
constexpr Blake3Vector kBlake3Vectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
     "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26",
     "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
     "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b",
     "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
     "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e",
     "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea5"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
     "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4",
     "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
     "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69",
     "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a",
     "879cf1fa2ea0e79126cb1063617a05b6ad9d0b696d0d757cf053439f60a99dd1",
     "7b2945cb4fef70885cc5d78a87bf6f6207dd901ff239201351ffac04e1088a23"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030",
     "9f29700902f7c86e514ddc4df1e3049f258b2472b6dd5267f61bf13983b78dd5",
     "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf273"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63",
     "dc9637c8845a770b4cbf76b8daec0eebf7dc2eac11498517f08d44c8fc00d58a",
     "ad01d7ae4ad059b0d33baa3c01319dcf8088094d0359e5fd45d6aeaa8b2d0c3d"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085",
     "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7",
     "4652cff7a3f385a6103b5c260fc1593e13c778dbe608efb092fe7ee69df6e9c6"},
};

TEST(Blake3, PublishedVectorsOneShotAndIncremental) {
  auto input = pattern(102400);
  for (const auto& v : kBlake3Vectors) {
    std::span<const uint8_t> in(input.data(), v.length);
    SCOPED_TRACE("length " + std::to_string(v.length));
    EXPECT_EQ(tohex(blake3_hash(in)), v.hash);
    EXPECT_EQ(tohex(blake3_keyed_hash(blake3_key(), in)), v.keyed);
    EXPECT_EQ(tohex(blake3_derive_key(kBlake3Context, in)), v.derived);

    Blake3Hasher plain, keyed = Blake3Hasher::keyed(blake3_key()),
                        derived = Blake3Hasher::derive_key(kBlake3Context);
    feed_unevenly(plain, in);
    feed_unevenly(keyed, in);
    feed_unevenly(derived, in);
    EXPECT_EQ(tohex(plain.finalize()), v.hash);
    EXPECT_EQ(tohex(keyed.finalize()), v.keyed);
    EXPECT_EQ(tohex(derived.finalize()), v.derived);
  }
}

// 131 bytes of extendable output for the empty input in each mode.
TEST(Blake3, ExtendableOutput) {
  constexpr const char* kHash =
      "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd3330"
      "50338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f476f9"
      "ffdbda7001c22e159b402631f277ca96f2defdf1078282314e763699a31c5363165421cce14d";
  constexpr const char* kKeyed =
      "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26b18171a2f22a4b94822c701f1071"
      "53dba24918c4bae4d2945c20ece13387627d3b73cbf97b797d5e59948c7ef788f54372df45e45e4293c7dc18c1d4"
      "1144a9758be58960856be1eabbe22c2653190de560ca3b2ac4aa692a9210694254c371e851bc8f";
  constexpr const char* kDerived =
      "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d905630c8be290dfcf3e6842f13bd"
      "dd573c098c3f17361f1f206b8cad9d088aa4a3f746752c6b0ce6a83b0da81d59649257cdf8eb3e9f7d4998e41021"
      "fac119deefb896224ac99f860011f73609e6e0e4540f93b273e56547dfd3aa1a035ba6689d89a0";
  std::vector<uint8_t> out(131);
  blake3_hash({}, out);
  EXPECT_EQ(tohex(out), kHash);
  blake3_keyed_hash(blake3_key(), {}, out);
  EXPECT_EQ(tohex(out), kKeyed);
  blake3_derive_key(kBlake3Context, {}, out);
  EXPECT_EQ(tohex(out), kDerived);
  Blake3Hasher::derive_key(kBlake3Context).finalize(out);
  EXPECT_EQ(tohex(out), kDerived);

  // 1025 bytes: longer output over a multi-chunk input.
  auto in = pattern(1025);
  blake3_hash(in, out);
  EXPECT_EQ(tohex(out),
            "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e"
            "52bf255de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cd"
            "c98d16deb554e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff12800ab67a");
}

TEST(Blake3, ResetAndForkKeepTheMode) {
  auto in = pattern(3000);
  Blake3Hasher h = Blake3Hasher::keyed(blake3_key());
  h.update(in);
  Blake3Hasher fork = h;
  fork.update(in);
  (void)h.finalize();  // finalising does not end the stream
  h.update(in);
  EXPECT_EQ(h.finalize(), fork.finalize());
  h.reset();
  h.update(in);
  EXPECT_EQ(h.finalize(), blake3_keyed_hash(blake3_key(), in));
  // A context is raw bytes, not a C string: text after a NUL counts.
  using namespace std::string_literals;
  EXPECT_NE(blake3_derive_key("ctx\0a"s, in), blake3_derive_key("ctx\0b"s, in));
}

}  // namespace
}  // namespace zav::base
