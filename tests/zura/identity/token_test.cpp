#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>

#include "base/byte_io.h"
#include "base/clock.h"
#include "base/detail/random_source.h"
#include "base/ed25519.h"
#include "base/hex.h"
#include "zura/identity/entity_keypair.h"
#include "zura/identity/permission_token.h"
#include "zura/identity/revocation_registry.h"
#include "zura/identity/token_chain.h"

namespace zav::zura {
namespace {

using K = TokenErrorKind;

constexpr uint64_t kT0 = 1'700'000'000;
constexpr uint64_t kChannel = 0x1122334455667788;

EntityKeypair keypair(uint8_t first) {
  std::array<uint8_t, 32> seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(first + i);
  return EntityKeypair::from_bytes(seed);
}

// The process clock at a whole second.
class ClockAt {
 public:
  explicit ClockAt(uint64_t secs) : clock_(std::chrono::seconds(secs)), guard_(clock_) {}
  void set(uint64_t secs) { clock_.set_wall(std::chrono::seconds(secs)); }

 private:
  base::ManualClock clock_;
  base::ClockOverride guard_;
};

// Every field of a token, written at the offsets below by hand (not with
// the library's layout) and signed by `signer`, so that tests can make
// tokens the issuing calls never would.
struct Fields {
  EntityId subject;
  uint32_t scope = kScopePublish | kScopeSubscribe | kScopeDelegate;
  uint64_t channel = kChannel;
  uint32_t generation = 0;
  uint64_t not_before = kT0;
  uint64_t not_after = kT0 + 3600;
  uint8_t depth = 0;
  uint64_t nonce = 0x5eed;
};

std::array<uint8_t, 169> raw_token(const EntityKeypair& signer, const Fields& f) {
  std::array<uint8_t, 169> b{};
  std::memcpy(b.data(), signer.entity_id().bytes().data(), 32);
  std::memcpy(b.data() + 32, f.subject.bytes().data(), 32);
  base::store_le(b.data() + 64, f.scope);
  base::store_le(b.data() + 68, f.channel);
  base::store_le(b.data() + 76, f.generation);
  base::store_le(b.data() + 80, f.not_before);
  base::store_le(b.data() + 88, f.not_after);
  b[96] = f.depth;
  base::store_le(b.data() + 97, f.nonce);
  const auto sig = signer.sign(std::span(b.data(), 105));
  std::memcpy(b.data() + 105, sig.data(), 64);
  return b;
}

PermissionToken make_token(const EntityKeypair& signer, const Fields& f) {
  return *PermissionToken::from_bytes(raw_token(signer, f));
}

std::vector<uint8_t> chain_bytes(const std::vector<PermissionToken>& tokens) {
  std::vector<uint8_t> out{static_cast<uint8_t>(tokens.size())};
  for (const auto& t : tokens) {
    const auto b = t.to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

TokenChain chain_of(const std::vector<PermissionToken>& tokens) {
  return *TokenChain::from_bytes(chain_bytes(tokens));
}

std::string error_text(const base::Result<void, TokenError>& r) {
  return r ? "ok" : r.error().to_string();
}

// ---- issue ----

TEST(PermissionToken, IssueChecksTtlFirstThenKey) {
  ClockAt at(kT0);
  const auto issuer = keypair(1);
  const auto ro = EntityKeypair::public_only(issuer.entity_id());
  const EntityId subject = keypair(40).entity_id();
  struct Case {
    const EntityKeypair* kp;
    uint64_t ttl;
    std::string want;
  };
  const Case cases[] = {
      {&issuer, 0, "token TTL must be > 0 seconds"},
      {&ro, 0, "token TTL must be > 0 seconds"},
      {&ro, 31'536'001, "token TTL exceeds the maximum of 31536000 seconds"},
      {&issuer, 31'536'001, "token TTL exceeds the maximum of 31536000 seconds"},
      {&ro, 60, "signer keypair is public-only"},
      {&issuer, 31'536'000, "ok"},
      {&issuer, 1, "ok"},
  };
  for (const auto& c : cases) {
    auto t = PermissionToken::try_issue_with_generation(*c.kp, 7, subject, kScopePublish, kChannel,
                                                        c.ttl, 2);
    EXPECT_EQ(t ? "ok" : t.error().to_string(), c.want) << "ttl " << c.ttl;
    if (t) {
      EXPECT_EQ(t->not_after(), kT0 + c.ttl);
    }
  }
}

TEST(PermissionToken, IssuedBytesFollowTheLayoutAndSignBytes0To104) {
  ClockAt at(kT0);
  const auto issuer = keypair(1);
  const EntityId subject = keypair(40).entity_id();
  auto t = *PermissionToken::try_issue_with_generation(issuer, 0x01020304, subject, 0x0000001B,
                                                       kChannel, 86'400, 5);
  const auto b = t.to_bytes();
  ASSERT_EQ(b.size(), 169u);
  EXPECT_EQ(0, std::memcmp(b.data(), issuer.entity_id().bytes().data(), 32));
  EXPECT_EQ(0, std::memcmp(b.data() + 32, subject.bytes().data(), 32));
  EXPECT_EQ(base::hex::encode(std::span(b.data() + 64, 4)), "1b000000");
  EXPECT_EQ(base::hex::encode(std::span(b.data() + 68, 8)), "8877665544332211");
  EXPECT_EQ(base::hex::encode(std::span(b.data() + 76, 4)), "04030201");
  EXPECT_EQ(base::load_le<uint64_t>(b.data() + 80), kT0);
  EXPECT_EQ(base::load_le<uint64_t>(b.data() + 88), kT0 + 86'400);
  EXPECT_EQ(b[96], 5);
  EXPECT_EQ(base::load_le<uint64_t>(b.data() + 97), t.nonce());
  EXPECT_EQ(base::ed25519_verify(issuer.entity_id().bytes(), std::span(b.data(), 105),
                                 std::span<const uint8_t, 64>(b.data() + 105, 64)),
            base::VerifyOutcome::Valid);
  EXPECT_TRUE(t.verify());
  EXPECT_EQ(*PermissionToken::from_bytes(b), t);

  // The nonce keeps two otherwise equal grants apart.
  auto u = *PermissionToken::try_issue_with_generation(issuer, 0x01020304, subject, 0x0000001B,
                                                       kChannel, 86'400, 5);
  EXPECT_NE(u.nonce(), t.nonce());
}

ssize_t failing_getrandom(void*, size_t, unsigned) {
  errno = EIO;
  return -1;
}

TEST(PermissionTokenDeathTest, FailingRandomSourceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto issuer = keypair(1);
  EXPECT_DEATH(
      {
        base::detail::replace_getrandom(&failing_getrandom);
        (void)PermissionToken::try_issue_with_generation(issuer, 0, issuer.entity_id(), 1, 1, 60, 0);
      },
      "FATAL: PermissionToken nonce getrandom failure \\(.*\\); aborting to avoid predictable "
      "token nonce");
}

// ---- bytes and signature ----

TEST(PermissionToken, DecodingIsExactAndNeverVerifies) {
  std::vector<uint8_t> junk(169, 0xEE);
  auto t = PermissionToken::from_bytes(junk);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->verify().error().kind, K::InvalidSignature);
  for (size_t n : {0u, 1u, 168u, 170u, 338u})
    EXPECT_EQ(PermissionToken::from_bytes(std::vector<uint8_t>(n)).error().kind, K::InvalidFormat)
        << n;
}

TEST(PermissionToken, EveryMutatedByteBreaksTheTokenAndItsChain) {
  ClockAt at(kT0 + 10);
  const auto root = keypair(1);
  const auto presenter = keypair(40);
  const auto good = raw_token(root, {.subject = presenter.entity_id()});
  const RevocationRegistry floors;
  const std::vector<EntityId> roots{root.entity_id()};
  ASSERT_TRUE(PermissionToken::from_bytes(good)->verify());
  ASSERT_TRUE(chain_of({*PermissionToken::from_bytes(good)})
                  .verify_inner(kScopeSubscribe, kChannel, presenter.entity_id(), roots, floors, 0,
                                true));
  for (size_t i = 0; i < good.size(); ++i) {
    auto bad = good;
    bad[i] ^= 0x01;
    auto t = *PermissionToken::from_bytes(bad);
    EXPECT_EQ(t.to_bytes(), bad);
    EXPECT_EQ(t.verify().error().kind, K::InvalidSignature) << "byte " << i;
    // In a chain the root and presenter checks come before any signature.
    const K want = i < 64 ? K::NotAuthorized : K::InvalidSignature;
    auto r = TokenChain::single(t).verify_inner(kScopeSubscribe, kChannel, presenter.entity_id(),
                                                roots, floors, 0, true);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().kind, want) << "byte " << i;
  }
}

// Fixtures signed with Python's `cryptography` Ed25519 from the seeds
// 01..20 (root), 21..40 (mid) and 41..60 (leaf), payloads packed with
// struct '<IQIQQBQ' after issuer and subject.
constexpr const char* kRootPub = "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664";
constexpr const char* kLeafPub = "adc14011f82d1c56d956aa4f9d73d8858361a606048525e0d08c638dc75dd8c7";
// root -> mid: scope 0x0B, channel 0x1122334455667788, generation 3,
// 1700000000..1700086400, depth 2, nonce 0x0102030405060708.
constexpr const char* kTokenA =
    "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664e7f162a10bec559afea195e4dce8"
    "4b69568d5d2cb0963eb446c0685e2b17f2f00b00000088776655443322110300000000f153650000000080425565"
    "00000000020807060504030201f6ed7f498538463bd7aa5dde76f1789ea36546321790f78aa7bd36d46496723"
    "61dc705b60bbf38f584454d655129d24ce13383a5dd0a78ab7d78a41541649a01";
// mid -> leaf: scope 0x02, same channel, generation 1,
// 1700000100..1700086400, depth 1, nonce 0xA1A2A3A4A5A6A7A8.
constexpr const char* kTokenB =
    "e7f162a10bec559afea195e4dce84b69568d5d2cb0963eb446c0685e2b17f2f0adc14011f82d1c56d956aa4f9d73"
    "d8858361a606048525e0d08c638dc75dd8c70200000088776655443322110100000064f15365000000008042556"
    "50000000001a8a7a6a5a4a3a2a1d1dfb267b415e4a902f1a71ac614a2486145cc3120323560167a1625dade9b7e"
    "30e5a46c32582120a6d2407262ecff5db25dda932b57373326bcb1c8972ae90c";

TEST(TokenChain, VerifiesAChainSignedElsewhere) {
  const auto a = *PermissionToken::from_bytes(*base::hex::decode(kTokenA));
  const auto b = *PermissionToken::from_bytes(*base::hex::decode(kTokenB));
  EXPECT_EQ(base::hex::encode(a.issuer().bytes()), kRootPub);
  EXPECT_EQ(a.subject(), b.issuer());
  EXPECT_EQ(a.scope(), 0x0Bu);
  EXPECT_EQ(a.channel_hash(), kChannel);
  EXPECT_EQ(a.issuer_generation(), 3u);
  EXPECT_EQ(a.not_before(), 1'700'000'000u);
  EXPECT_EQ(a.not_after(), 1'700'086'400u);
  EXPECT_EQ(a.delegation_depth(), 2);
  EXPECT_EQ(a.nonce(), 0x0102030405060708u);
  EXPECT_EQ(b.nonce(), 0xA1A2A3A4A5A6A7A8u);
  EXPECT_TRUE(a.verify());
  EXPECT_TRUE(b.verify());
  EXPECT_EQ(base::hex::encode(a.to_bytes()), kTokenA);

  const auto chain = chain_of({a, b});
  EXPECT_EQ(base::hex::encode(chain.to_bytes()), std::string("02") + kTokenA + kTokenB);
  const std::vector<EntityId> roots{a.issuer()};
  const EntityId leaf(*base::hex::decode_array<32>(kLeafPub));
  RevocationRegistry floors;
  ClockAt at(1'700'000'200);
  auto check = [&](uint32_t scope) {
    return error_text(chain.verify_inner(scope, kChannel, leaf, roots, floors, 0, true));
  };
  EXPECT_EQ(check(kScopeSubscribe), "ok");
  EXPECT_EQ(check(kScopePublish), "not authorized");
  floors.revoke_below(b.issuer(), 2);
  EXPECT_EQ(check(kScopeSubscribe), "token chain link is revoked");
  floors.revoke_below(b.issuer(), 1);
  EXPECT_EQ(check(kScopeSubscribe), "token chain link is revoked");
  RevocationRegistry none;
  at.set(1'700'086'400);
  EXPECT_EQ(error_text(chain.verify_inner(kScopeSubscribe, kChannel, leaf, roots, none, 0, true)),
            "token expired");
}

// ---- delegate ----

class Delegation : public ::testing::Test {
 protected:
  ClockAt at{kT0 + 100};
  EntityKeypair root = keypair(1);
  EntityKeypair mid = keypair(40);
  EntityKeypair leaf = keypair(80);

  base::Result<PermissionToken, TokenError> delegate(const PermissionToken& parent,
                                                     const EntityKeypair& signer,
                                                     uint32_t restrict = 0xFFFFFFFF) {
    return PermissionToken::delegate_with_generation(parent, signer, 9, leaf.entity_id(), restrict);
  }
  static std::string text(const base::Result<PermissionToken, TokenError>& r) {
    return r ? "ok" : r.error().to_string();
  }
};

TEST_F(Delegation, ChecksInOrder) {
  const Fields ok{.subject = mid.entity_id(), .depth = 2};
  auto with = [&](auto change) {
    Fields f = ok;
    change(f);
    return make_token(root, f);
  };
  auto forged = [&](Fields f) {
    auto b = raw_token(root, f);
    b[150] ^= 0x40;
    return *PermissionToken::from_bytes(b);
  };
  const auto ro = EntityKeypair::public_only(mid.entity_id());
  struct Case {
    const char* name;
    PermissionToken parent;
    const EntityKeypair* signer;
    std::string want;
  };
  const Case cases[] = {
      // Each parent also breaks every later rule, so the order shows.
      {"forged", forged({.subject = leaf.entity_id(), .scope = 0, .not_before = kT0 + 500,
                         .depth = 0}),
       &mid, "invalid token signature"},
      {"not yet valid", with([](Fields& f) { f.not_before = kT0 + 101; f.depth = 0; }), &mid,
       "token not yet valid"},
      {"expired", with([](Fields& f) { f.not_after = kT0 + 100; f.depth = 0; }), &mid,
       "token expired"},
      {"window", with([](Fields& f) { f.not_after = kT0 + 31'536'001; f.depth = 0; }), &mid,
       "token TTL exceeds the maximum of 31536000 seconds"},
      {"depth 0", with([](Fields& f) { f.depth = 0; f.scope = kScopePublish; }), &mid,
       "delegation depth exhausted"},
      {"no delegate bit", with([](Fields& f) { f.scope = kScopePublish; }), &leaf,
       "delegation not allowed by scope"},
      {"signer not the subject", with([](Fields&) {}), &leaf, "not authorized"},
      {"signer public-only", with([](Fields&) {}), &ro, "signer keypair is public-only"},
      {"exact window edge", with([](Fields& f) { f.not_after = kT0 + 31'536'000; }), &mid, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(delegate(c.parent, *c.signer)), c.want) << c.name;
}

TEST_F(Delegation, ChildNarrowsAndStaysInsideItsParent) {
  const auto parent =
      make_token(root, {.subject = mid.entity_id(), .scope = 0x0B, .generation = 4, .depth = 3});
  auto child = *delegate(parent, mid, kScopeSubscribe);
  EXPECT_EQ(child.issuer(), mid.entity_id());
  EXPECT_EQ(child.subject(), leaf.entity_id());
  EXPECT_EQ(child.scope(), kScopeSubscribe);
  EXPECT_EQ(child.channel_hash(), parent.channel_hash());
  EXPECT_EQ(child.issuer_generation(), 9u);
  EXPECT_EQ(child.not_before(), kT0 + 100);
  EXPECT_EQ(child.not_after(), parent.not_after());
  EXPECT_EQ(child.delegation_depth(), 2);
  EXPECT_TRUE(child.verify());

  const RevocationRegistry floors;
  const std::vector<EntityId> roots{root.entity_id()};
  EXPECT_TRUE(chain_of({parent, child})
                  .verify_inner(kScopeSubscribe, kChannel, leaf.entity_id(), roots, floors, 0, true));
  EXPECT_FALSE(chain_of({parent, child})
                   .verify_inner(kScopePublish, kChannel, leaf.entity_id(), roots, floors, 0, true));

  // A disjoint request is still issued; it grants nothing.
  auto empty = *delegate(parent, mid, kScopeAdmin);
  EXPECT_EQ(empty.scope(), 0u);
}

// ---- chain bytes ----

TEST(TokenChain, ByteFormIsExact) {
  const auto t = make_token(keypair(1), {.subject = keypair(40).entity_id()});
  const auto tb = t.to_bytes();
  auto bytes_with = [&](uint8_t count, size_t tokens, int extra) {
    std::vector<uint8_t> b{count};
    for (size_t i = 0; i < tokens; ++i) b.insert(b.end(), tb.begin(), tb.end());
    if (extra > 0) b.insert(b.end(), static_cast<size_t>(extra), 0);
    if (extra < 0) b.resize(b.size() - static_cast<size_t>(-extra));
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t want;  // tokens decoded, 0 for InvalidFormat
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"count 0", bytes_with(0, 0, 0), 0},
      {"count 0 with a token", bytes_with(0, 1, 0), 0},
      {"count 9", bytes_with(9, 9, 0), 0},
      {"one byte too many", bytes_with(1, 1, 1), 0},
      {"one byte too few", bytes_with(1, 1, -1), 0},
      {"count 2, one token", bytes_with(2, 1, 0), 0},
      {"one", bytes_with(1, 1, 0), 1},
      {"eight", bytes_with(8, 8, 0), 8},
  };
  for (const auto& c : cases) {
    auto chain = TokenChain::from_bytes(c.bytes);
    if (c.want == 0) {
      ASSERT_FALSE(chain) << c.name;
      EXPECT_EQ(chain.error().to_string(), "invalid token format") << c.name;
    } else {
      ASSERT_TRUE(chain) << c.name;
      EXPECT_EQ(chain->size(), c.want);
      EXPECT_EQ(chain->to_bytes(), c.bytes);
    }
  }
  EXPECT_EQ(TokenChain::single(t).to_bytes(), bytes_with(1, 1, 0));
}

// ---- chain verification ----

// A valid chain root -> mid -> leaf on kChannel, checked at kT0 + 100. Each
// case breaks it one way (sometimes two, to show which check comes first).
class ChainVerification : public ::testing::Test {
 protected:
  struct Spec {
    std::array<Fields, 3> tokens;
    std::array<const EntityKeypair*, 3> signers;
    std::vector<EntityId> roots;
    EntityId presenter;
    uint32_t scope = kScopeSubscribe;
    uint64_t channel = kChannel;
    uint64_t skew = 0;
    uint64_t now = kT0 + 100;
    bool signatures = true;
    std::map<int, uint32_t> floors;  // signer index -> floor
    int forge = -1;                  // token whose signature is broken
    size_t length = 3;
  };

  EntityKeypair root = keypair(1), mid = keypair(40), leaf = keypair(80), other = keypair(120);
  const EntityKeypair* by_index[3] = {&root, &mid, &leaf};

  Spec base_spec() {
    Spec s;
    s.tokens[0] = {.subject = mid.entity_id(), .scope = 0x0B, .not_before = kT0,
                   .not_after = kT0 + 1000, .depth = 3};
    s.tokens[1] = {.subject = leaf.entity_id(), .scope = 0x0B, .not_before = kT0 + 10,
                   .not_after = kT0 + 900, .depth = 2};
    s.tokens[2] = {.subject = other.entity_id(), .scope = 0x02, .not_before = kT0 + 20,
                   .not_after = kT0 + 800, .depth = 1};
    s.signers = {&root, &mid, &leaf};
    s.roots = {root.entity_id()};
    s.presenter = other.entity_id();
    return s;
  }

  std::string run(const Spec& s) {
    std::vector<PermissionToken> tokens;
    for (size_t i = 0; i < s.length; ++i) {
      auto b = raw_token(*s.signers[i], s.tokens[i]);
      if (static_cast<int>(i) == s.forge) b[120] ^= 0x01;
      tokens.push_back(*PermissionToken::from_bytes(b));
    }
    RevocationRegistry floors;
    for (auto [i, f] : s.floors) floors.revoke_below(by_index[i]->entity_id(), f);
    ClockAt at(s.now);
    return error_text(chain_of(tokens).verify_inner(s.scope, s.channel, s.presenter, s.roots,
                                                    floors, s.skew, s.signatures));
  }
};

TEST_F(ChainVerification, FirstFailingCheckDecides) {
  struct Case {
    const char* name;
    std::function<void(Spec&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"valid", [](Spec&) {}, "ok"},
      {"valid with wildcard root", [](Spec& s) { s.tokens[0].scope |= kScopeWildcard; s.tokens[0].channel = 1; }, "ok"},
      {"valid chain of one", [&](Spec& s) { s.length = 1; s.presenter = mid.entity_id(); }, "ok"},
      // Root, then presenter, before any token is looked at.
      {"root untrusted, leaf expired",
       [&](Spec& s) { s.roots = {mid.entity_id()}; s.tokens[2].not_after = kT0 + 50; },
       "not authorized"},
      {"no roots", [](Spec& s) { s.roots.clear(); }, "not authorized"},
      {"presenter differs, root forged", [&](Spec& s) { s.presenter = leaf.entity_id(); s.forge = 0; },
       "not authorized"},
      // Per token, root first, every check before the next token.
      {"root forged", [](Spec& s) { s.forge = 0; }, "invalid token signature"},
      {"root forged and expired", [](Spec& s) { s.forge = 0; s.tokens[0].not_after = kT0 + 100; },
       "invalid token signature"},
      {"leaf expired and revoked", [](Spec& s) { s.tokens[2].not_after = kT0 + 100; s.floors[2] = 1; },
       "token expired"},
      {"root window too long and revoked",
       [](Spec& s) { s.tokens[0].not_after = kT0 + 31'536'001; s.floors[0] = 1; },
       "token TTL exceeds the maximum of 31536000 seconds"},
      {"leaf early and expired-looking window", [](Spec& s) { s.tokens[2].not_before = kT0 + 200; s.tokens[2].not_after = kT0 + 100; },
       "token not yet valid"},
      {"root forged, not checked", [](Spec& s) { s.forge = 0; s.signatures = false; }, "ok"},
      {"mid forged, root expired",
       [](Spec& s) { s.forge = 1; s.tokens[0].not_after = kT0 + 100; }, "token expired"},
      {"leaf not yet valid", [](Spec& s) { s.tokens[2].not_before = kT0 + 101; }, "token not yet valid"},
      {"leaf not yet valid, within skew",
       [](Spec& s) { s.tokens[0].not_before = s.tokens[1].not_before = s.tokens[2].not_before = kT0 + 130; s.skew = 60; },
       "ok"},
      {"leaf 30 s early without skew",
       [](Spec& s) { s.tokens[0].not_before = s.tokens[1].not_before = s.tokens[2].not_before = kT0 + 130; },
       "token not yet valid"},
      {"at expiry", [](Spec& s) { s.tokens[2].not_after = kT0 + 100; }, "token expired"},
      {"at expiry plus skew", [](Spec& s) { s.tokens[2].not_after = kT0 + 40; s.skew = 60; }, "token expired"},
      {"a second before expiry plus skew", [](Spec& s) { s.tokens[2].not_after = kT0 + 41; s.skew = 60; }, "ok"},
      {"window too long",
       [](Spec& s) { s.tokens[0].not_after = kT0 + 31'536'001; },
       "token TTL exceeds the maximum of 31536000 seconds"},
      {"window exactly the maximum", [](Spec& s) { s.tokens[0].not_after = kT0 + 31'536'000; }, "ok"},
      {"expired beats window", [](Spec& s) { s.tokens[0].not_before = 0; s.tokens[0].not_after = kT0 + 100; },
       "token expired"},
      {"revoked mid", [](Spec& s) { s.tokens[1].generation = 2; s.floors[1] = 3; }, "token chain link is revoked"},
      {"floor equal to generation", [](Spec& s) { s.tokens[1].generation = 2; s.floors[1] = 2; }, "ok"},
      {"revoked beats scope", [](Spec& s) { s.floors[2] = 1; s.tokens[2].scope = 0; }, "token chain link is revoked"},
      {"mid lacks the action", [](Spec& s) { s.tokens[1].scope = kScopeDelegate | kScopePublish; }, "not authorized"},
      {"leaf on another channel", [](Spec& s) { s.tokens[2].channel = 7; }, "not authorized"},
      {"leaf wildcard on another channel",
       [](Spec& s) { s.tokens[2].channel = 7; s.tokens[2].scope |= kScopeWildcard; }, "ok"},
      {"zero scope asked", [](Spec& s) { s.scope = 0; s.tokens[2].scope = 0; }, "ok"},
      // Links, after every token passed.
      {"broken link", [&](Spec& s) { s.signers[2] = &other; }, "not authorized"},
      {"parent lacks delegate", [](Spec& s) { s.tokens[1].scope = kScopeSubscribe; }, "delegation not allowed by scope"},
      {"parent lacks delegate, leaf expired",
       [](Spec& s) { s.tokens[1].scope = kScopeSubscribe; s.tokens[2].not_after = kT0 + 60; }, "token expired"},
      {"same depth as parent", [](Spec& s) { s.tokens[2].depth = 2; }, "not authorized"},
      {"deeper than parent", [](Spec& s) { s.tokens[1].depth = 4; }, "not authorized"},
      {"starts before parent", [](Spec& s) { s.tokens[1].not_before = kT0 - 1; }, "not authorized"},
      {"ends after parent", [](Spec& s) { s.tokens[2].not_after = kT0 + 901; }, "not authorized"},
      {"same window as parent",
       [](Spec& s) { s.tokens[2].not_before = kT0 + 10; s.tokens[2].not_after = kT0 + 900; }, "ok"},
  };
  for (const auto& c : cases) {
    Spec s = base_spec();
    c.change(s);
    EXPECT_EQ(run(s), c.want) << c.name;
  }
}

TEST(TokenChain, WildcardCoversEveryChannel) {
  ClockAt at(kT0 + 1);
  const auto root = keypair(1);
  const auto user = keypair(40);
  const RevocationRegistry floors;
  const std::vector<EntityId> roots{root.entity_id()};
  auto verdict = [&](uint32_t scope, uint64_t asked) {
    auto t = make_token(root, {.subject = user.entity_id(), .scope = scope, .channel = kChannel});
    return bool(TokenChain::single(t).verify_inner(kScopePublish, asked, user.entity_id(), roots,
                                                   floors, 0, true));
  };
  EXPECT_TRUE(verdict(0x11, kChannel));
  EXPECT_TRUE(verdict(0x11, 42));
  EXPECT_TRUE(verdict(0x01, kChannel));
  EXPECT_FALSE(verdict(0x01, 42));
}

TEST(TokenChain, ReadersSurviveMutation) {
  ClockAt at(kT0 + 1);
  const auto t = make_token(keypair(1), {.subject = keypair(40).entity_id()});
  const auto good = chain_bytes({t, t, t});
  uint64_t seed = 0x9e3779b97f4a7c15;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  SCOPED_TRACE("seed 0x9e3779b97f4a7c15");
  for (int round = 0; round < 4000; ++round) {
    auto b = good;
    switch (next() % 3) {
      case 0: b[next() % b.size()] ^= static_cast<uint8_t>(next() | 1); break;
      case 1: b.resize(next() % b.size()); break;
      default: b.resize(b.size() + 1 + next() % 200, static_cast<uint8_t>(next())); break;
    }
    auto chain = TokenChain::from_bytes(b);
    const bool exact = !b.empty() && b[0] >= 1 && b[0] <= 8 && b.size() == 1 + 169u * b[0];
    ASSERT_EQ(bool(chain), exact) << "round " << round;
    if (chain) {
      EXPECT_EQ(chain->to_bytes(), b);
    }
  }
}

}  // namespace
}  // namespace zav::zura
