#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/byte_io.h"
#include "base/clock.h"
#include "zura/identity/entity_keypair.h"
#include "zura/identity/revocation_registry.h"
#include "zura/identity/token_cache.h"

namespace zav::zura {
namespace {

constexpr uint64_t kT0 = 1'700'000'000;
constexpr uint64_t kChannel = 0xC0FFEE;

EntityKeypair keypair(uint8_t first) {
  std::array<uint8_t, 32> seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(first + i);
  return EntityKeypair::from_bytes(seed);
}

struct Fields {
  uint32_t scope = kScopePublish;
  uint64_t channel = kChannel;
  uint32_t generation = 0;
  uint64_t not_before = kT0;
  uint64_t not_after = kT0 + 3600;
  uint64_t nonce = 0;
  bool forged = false;
  bool unsigned_ = false;  // signature left zero: for filling the cache cheaply
};

class Cache : public ::testing::Test {
 protected:
  base::ManualClock clock{std::chrono::seconds(kT0 + 100)};
  base::ClockOverride guard{clock};
  EntityKeypair issuer = keypair(1);
  EntityId subject = keypair(40).entity_id();
  TokenCache cache;

  PermissionToken token(const Fields& f, const EntityId* who = nullptr) const {
    std::array<uint8_t, 169> b{};
    std::memcpy(b.data(), issuer.entity_id().bytes().data(), 32);
    std::memcpy(b.data() + 32, (who ? *who : subject).bytes().data(), 32);
    base::store_le(b.data() + 64, f.scope);
    base::store_le(b.data() + 68, f.channel);
    base::store_le(b.data() + 76, f.generation);
    base::store_le(b.data() + 80, f.not_before);
    base::store_le(b.data() + 88, f.not_after);
    base::store_le(b.data() + 97, f.nonce);
    if (!f.unsigned_) {
      const auto sig = issuer.sign(std::span(b.data(), 105));
      std::memcpy(b.data() + 105, sig.data(), 64);
    }
    if (f.forged) b[130] ^= 0x08;
    return *PermissionToken::from_bytes(b);
  }
};

TEST_F(Cache, SameScopeReplacesInPlaceOtherScopesAccumulate) {
  cache.insert_unchecked(token({.nonce = 1}));
  cache.insert_unchecked(token({.scope = 0x03, .nonce = 2}));
  cache.insert_unchecked(token({.nonce = 3}));
  EXPECT_EQ(cache.len(), 2u);
  // The replacement kept the first slot: it is found before the 0x03 one.
  EXPECT_EQ(cache.get(subject, kChannel)->nonce(), 3u);
  EXPECT_EQ(cache.get_for_action(subject, kChannel, kScopeSubscribe)->nonce(), 2u);
}

TEST_F(Cache, HoldsAtMost32TokensPerKey) {
  for (uint32_t s = 1; s <= 33; ++s) cache.insert_unchecked(token({.scope = s << 8 | 1, .nonce = s}));
  EXPECT_EQ(cache.len(), 32u);
  EXPECT_FALSE(cache.get_for_action(subject, kChannel, 33u << 8));
  EXPECT_TRUE(cache.get_for_action(subject, kChannel, 32u << 8));
  // A full list still takes a replacement for a scope it holds.
  cache.insert_unchecked(token({.scope = 5u << 8 | 1, .nonce = 500}));
  EXPECT_EQ(cache.len(), 32u);
  EXPECT_EQ(cache.get_for_action(subject, kChannel, 5u << 8)->nonce(), 500u);
}

TEST_F(Cache, HoldsAtMost65536Keys) {
  // Unsigned fillers: only the count of keys matters here.
  for (uint64_t ch = 1; ch <= TokenCache::kMaxKeys; ++ch)
    cache.insert_unchecked(token({.channel = ch, .unsigned_ = true}));
  ASSERT_EQ(cache.len(), TokenCache::kMaxKeys);

  const auto fresh = token({.channel = TokenCache::kMaxKeys + 1});
  cache.insert_unchecked(fresh);
  EXPECT_EQ(cache.len(), TokenCache::kMaxKeys);
  EXPECT_FALSE(cache.get(subject, fresh.channel_hash()));
  EXPECT_FALSE(cache.get_for_action(subject, fresh.channel_hash(), kScopePublish));

  // An existing key still takes tokens.
  const auto more = token({.scope = 0x03, .channel = 7});
  cache.insert_unchecked(more);
  EXPECT_EQ(cache.len(), TokenCache::kMaxKeys + 1);
  EXPECT_EQ(cache.get(subject, 7), more);
}

TEST_F(Cache, WildcardTokensLiveUnderKeyZero) {
  const auto wild = token({.scope = kScopePublish | kScopeWildcard});
  cache.insert_unchecked(wild);
  EXPECT_FALSE(cache.get(subject, kChannel));
  EXPECT_EQ(cache.get(subject, 0), wild);
  EXPECT_EQ(cache.get_for_action(subject, kChannel, kScopePublish), wild);
  EXPECT_EQ(cache.get_for_action(subject, 12345, kScopePublish), wild);
  EXPECT_FALSE(cache.get_for_action(subject, 12345, kScopeSubscribe));
  EXPECT_FALSE(cache.get_for_action(subject, 12345, 0));
  EXPECT_FALSE(cache.get_for_action(keypair(80).entity_id(), 12345, kScopePublish));
  // The exact key is tried first.
  const auto exact = token({.scope = kScopePublish | kScopeAdmin, .nonce = 9});
  cache.insert_unchecked(exact);
  EXPECT_EQ(cache.get_for_action(subject, kChannel, kScopePublish), exact);
}

// The plain lookup never hands out a token that fails verification now:
// not one past its window, not one with a bad signature, not even when it
// is the only one cached.
TEST_F(Cache, GetReturnsOnlyTokensThatVerifyNow) {
  const auto expired = token({.not_before = kT0, .not_after = kT0 + 100, .nonce = 1});
  cache.insert_unchecked(expired);
  EXPECT_FALSE(cache.get(subject, kChannel));

  const auto forged = token({.scope = 0x03, .forged = true});
  cache.insert_unchecked(forged);
  EXPECT_FALSE(cache.get(subject, kChannel));

  const auto early = token({.scope = 0x07, .not_before = kT0 + 101});
  const auto too_long = token({.scope = 0x0F, .not_before = kT0, .not_after = kT0 + 31'536'001});
  cache.insert_unchecked(early);
  cache.insert_unchecked(too_long);
  EXPECT_FALSE(cache.get(subject, kChannel));

  const auto valid = token({.scope = 0x1F00, .nonce = 2});
  cache.insert_unchecked(valid);
  EXPECT_EQ(cache.get(subject, kChannel), valid);
  EXPECT_FALSE(cache.get(subject, kChannel + 1));

  // Floors are not the plain lookup's business.
  cache.revocations()->revoke(issuer.entity_id());
  EXPECT_EQ(cache.get(subject, kChannel), valid);
}

TEST_F(Cache, GetForActionSkipsUnusableTokens) {
  // The registry's floor for the issuer is 2 throughout.
  struct Case {
    const char* name;
    Fields fields;
  };
  const Case unusable[] = {
      {"forged", {.generation = 2, .forged = true}},
      {"not yet valid", {.generation = 2, .not_before = kT0 + 101}},
      {"expired", {.generation = 2, .not_after = kT0 + 100}},
      {"window too long", {.generation = 2, .not_before = kT0, .not_after = kT0 + 31'536'001}},
      {"revoked", {.generation = 1}},
      {"lacks the action", {.scope = kScopeSubscribe, .generation = 2}},
  };
  for (const auto& c : unusable) {
    TokenCache fresh;
    fresh.revocations()->revoke_below(issuer.entity_id(), 2);
    fresh.insert_unchecked(token(c.fields));
    EXPECT_FALSE(fresh.get_for_action(subject, kChannel, kScopePublish)) << c.name;
    fresh.insert_unchecked(token({.scope = kScopePublish | kScopeDelegate, .generation = 2, .nonce = 77}));
    auto got = fresh.get_for_action(subject, kChannel, kScopePublish);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->nonce(), 77u) << c.name;
  }
}

TEST_F(Cache, RaisedFloorRevokesAtTheNextLookup) {
  cache.insert_unchecked(token({.generation = 2, .nonce = 1}));
  cache.insert_unchecked(token({.scope = 0x03, .generation = 3, .nonce = 2}));
  EXPECT_EQ(cache.get_for_action(subject, kChannel, kScopePublish)->nonce(), 1u);
  cache.revocations()->revoke_below(issuer.entity_id(), 3);
  EXPECT_EQ(cache.get_for_action(subject, kChannel, kScopePublish)->nonce(), 2u);
  cache.revocations()->revoke_below(issuer.entity_id(), 4);
  EXPECT_FALSE(cache.get_for_action(subject, kChannel, kScopePublish));
}

TEST_F(Cache, VerifyingInsertRefusesABadSignature) {
  auto r = cache.insert(token({.forged = true}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid token signature");
  EXPECT_EQ(cache.len(), 0u);
  // Expired but genuine: stored, and skipped by the lookups.
  EXPECT_TRUE(cache.insert(token({.not_after = kT0 + 1})));
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_EQ(cache.skew_secs(), 0u);
}

TEST(RevocationRegistry, FloorsOnlyRise) {
  RevocationRegistry r;
  const auto a = keypair(1).entity_id(), b = keypair(40).entity_id();
  EXPECT_EQ(r.floor(a), 0u);
  r.revoke_below(a, 5);
  r.revoke_below(a, 3);
  EXPECT_EQ(r.floor(a), 5u);
  r.revoke(b);
  EXPECT_EQ(r.floor(b), 1u);
  r.revoke(a);
  EXPECT_EQ(r.floor(a), 5u);
  r.revoke_below(a, UINT32_MAX);
  EXPECT_EQ(r.floor(a), UINT32_MAX);
}

// Writers, readers and floor raises on shared keys; run under
// ThreadSanitizer. Afterwards no key holds more than its limit and the
// floor is the highest raise.
TEST_F(Cache, ConcurrentUseKeepsTheLimits) {
  constexpr int kThreads = 4, kRounds = 300;
  std::vector<PermissionToken> tokens;
  // 40 scopes for each of three keys: more than a key holds.
  for (uint32_t s = 0; s < 120; ++s)
    tokens.push_back(
        token({.scope = (s << 8) | kScopePublish, .channel = kChannel + s % 3, .generation = 10}));
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        cache.insert_unchecked(tokens[static_cast<size_t>(i * 7 + t) % tokens.size()]);
        if (cache.get_for_action(subject, kChannel + static_cast<uint64_t>(i % 3), kScopePublish))
          found.fetch_add(1, std::memory_order_relaxed);
        if (i % 50 == 0) cache.revocations()->revoke_below(issuer.entity_id(), static_cast<uint32_t>(t));
        (void)cache.len();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(cache.len(), 3 * TokenCache::kMaxTokensPerKey);
  EXPECT_EQ(cache.revocations()->floor(issuer.entity_id()), static_cast<uint32_t>(kThreads - 1));
}

}  // namespace
}  // namespace zav::zura
