#include <gtest/gtest.h>

#include <thread>

#include "zura/org/admission_replay.h"

namespace zav::zura::org {
namespace {

using std::chrono::seconds;

MonoInstant at(int64_t s) { return MonoInstant(seconds(s)); }

EntityId entity(uint16_t n) {
  std::array<uint8_t, 32> b{};
  b[0] = static_cast<uint8_t>(n);
  b[1] = static_cast<uint8_t>(n >> 8);
  b[31] = 0xEE;
  return EntityId(b);
}
OrgId org(uint8_t n) {
  OrgId o;
  o.bytes.fill(n);
  return o;
}
Bytes32 key(uint64_t n) {
  Bytes32 k{};
  for (int i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(n >> (8 * i));
  return k;
}

const OrgId kOwn = org(1);

std::unique_ptr<AdmissionReplayGuard> guard(AdmissionReplayConfig c = {}) {
  auto g = AdmissionReplayGuard::create(c);
  EXPECT_TRUE(g) << g.error().message;
  return std::move(*g);
}

TEST(ReplayGuard, ConfigChecksInOrder) {
  struct Row {
    AdmissionReplayConfig c;
    const char* text;
  };
  const Row rows[] = {
      {{0, 1, 0, 1}, "replay max_entries must be > 0"},
      {{10, 0, 0, 1}, "replay max_entries_per_caller must be > 0"},
      {{10, 10, 0, 1}, "replay max_entries_per_caller (10) must be < max_entries (10)"},
      {{10, 5, 0, 0}, "replay max_entries_per_external_org must be > 0"},
      {{10, 5, 10, 1},
       "replay owner_reserved_entries (10) must be < max_entries (10); a reserve at or above the global cap "
       "leaves external callers nothing"},
      {{10, 5, 4, 7},
       "replay max_entries_per_external_org (7) must be <= the external pool (6 = max_entries - "
       "owner_reserved_entries)"},
  };
  for (const auto& r : rows) {
    auto g = AdmissionReplayGuard::create(r.c);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message, r.text);
  }
  EXPECT_TRUE(AdmissionReplayGuard::create({}));
  EXPECT_TRUE(AdmissionReplayGuard::create({10, 5, 4, 6}));
}

TEST(ReplayGuard, ReplayCollisionAndExpiry) {
  auto g = guard();
  const auto a = entity(1);
  EXPECT_EQ(g->admit(a, kOwn, kOwn, 7, key(1), at(100), at(0)), ReplayOutcome::Admitted);
  EXPECT_EQ(g->admit(a, kOwn, kOwn, 7, key(1), at(100), at(99)), ReplayOutcome::Replay);
  EXPECT_EQ(g->admit(a, kOwn, kOwn, 7, key(2), at(100), at(99)), ReplayOutcome::CallIdCollision);
  EXPECT_EQ(g->admit(entity(2), kOwn, kOwn, 7, key(1), at(100), at(0)), ReplayOutcome::Admitted);
  // At the deadline the entry is expired and the new one takes its place.
  EXPECT_EQ(g->admit(a, kOwn, kOwn, 7, key(1), at(200), at(100)), ReplayOutcome::Admitted);
  EXPECT_EQ(g->admit(a, kOwn, kOwn, 7, key(1), at(200), at(150)), ReplayOutcome::Replay);
  EXPECT_EQ(g->counts().total, 2u);
}

// One caller acting first for an external org and then for the provider's
// own org under the same call id: the replaced entry's org and pool are
// released, so the counts stay exact and never wrap.
TEST(ReplayGuard, ReplacedEntryKeepsCountsExact) {
  auto g = guard({8, 4, 4, 2});
  const auto a = entity(1);
  const OrgId ext = org(2);
  EXPECT_EQ(g->admit(a, ext, kOwn, 1, key(1), at(10), at(0)), ReplayOutcome::Admitted);
  EXPECT_EQ(g->admit(a, kOwn, kOwn, 1, key(2), at(30), at(20)), ReplayOutcome::Admitted);
  auto c = g->counts();
  EXPECT_EQ(c.total, 1u);
  EXPECT_EQ(c.external_total, 0u);
  EXPECT_EQ(c.per_org.count(ext), 0u);
  EXPECT_EQ(c.per_org.at(kOwn), 1u);
  // And back: the external org's share is counted again.
  EXPECT_EQ(g->admit(a, ext, kOwn, 1, key(3), at(50), at(40)), ReplayOutcome::Admitted);
  c = g->counts();
  EXPECT_EQ(c.external_total, 1u);
  EXPECT_EQ(c.per_org.at(ext), 1u);
  EXPECT_EQ(c.per_org.count(kOwn), 0u);
  // When the total is reached, reclaiming the swapped entry releases
  // exactly what it holds.
  for (uint64_t i = 0; i < 8; ++i)
    EXPECT_EQ(g->admit(entity(10 + i), kOwn, kOwn, 1, key(100 + i), at(1000), at(60)), ReplayOutcome::Admitted);
  c = g->counts();
  EXPECT_EQ(c.total, 8u);
  EXPECT_EQ(c.external_total, 0u);
  EXPECT_EQ(c.per_org.count(ext), 0u);
  EXPECT_EQ(c.per_org.at(kOwn), 8u);
}

TEST(ReplayGuard, PoolLimits) {
  // max 8, per caller 3, own reserve 4 (external pool 4), per external org 2.
  auto g = guard({8, 3, 4, 2});
  const OrgId x = org(2), y = org(3), z = org(4);
  uint64_t k = 0;
  auto admit = [&](uint16_t who, const OrgId& o, int64_t deadline, int64_t now) {
    ++k;
    return g->admit(entity(who), o, kOwn, k, key(k), at(deadline), at(now));
  };
  // Per caller.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(admit(1, kOwn, 100 + i, 0), ReplayOutcome::Admitted);
  EXPECT_EQ(admit(1, kOwn, 200, 0), ReplayOutcome::PerCallerReplayCapacity);
  EXPECT_EQ(admit(1, kOwn, 200, 100), ReplayOutcome::Admitted);  // its first entry expired
  // Per external org, while others pass.
  EXPECT_EQ(admit(2, x, 500, 0), ReplayOutcome::Admitted);
  EXPECT_EQ(admit(3, x, 500, 0), ReplayOutcome::Admitted);
  EXPECT_EQ(admit(4, x, 500, 0), ReplayOutcome::PerOrganizationReplayCapacity);
  EXPECT_EQ(admit(5, y, 500, 0), ReplayOutcome::Admitted);
  EXPECT_EQ(admit(6, y, 500, 0), ReplayOutcome::Admitted);
  // External pool full; own callers still pass until the total.
  EXPECT_EQ(admit(7, z, 500, 0), ReplayOutcome::ExternalPoolReplayCapacity);
  EXPECT_EQ(admit(8, kOwn, 500, 0), ReplayOutcome::Admitted);
  EXPECT_EQ(admit(9, kOwn, 500, 0), ReplayOutcome::ReplayCapacity);
  const auto c = g->counts();
  EXPECT_EQ(c.total, 8u);
  EXPECT_EQ(c.external_total, 4u);
  EXPECT_EQ(c.refused_per_caller, 1u);
  EXPECT_EQ(c.refused_per_org, 1u);
  EXPECT_EQ(c.refused_external_pool, 1u);
  EXPECT_EQ(c.refused_capacity, 1u);
  // Once everything has expired, a full reclamation frees every pool.
  EXPECT_EQ(admit(7, z, 900, 600), ReplayOutcome::Admitted);
  EXPECT_EQ(g->counts().total, 1u);
  EXPECT_EQ(g->counts().callers, 1u);
}

// Eight threads present the same proofs at once: each is admitted exactly
// once, and no pool passes its limit.
TEST(ReplayGuard, StormAdmitsEachProofOnce) {
  constexpr int kThreads = 8;
  constexpr int kCallers = 24;
  constexpr int kCalls = 40;
  auto g = guard({512, 32, 128, 100});
  std::atomic<int> admitted{0}, replays{0};
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallers * kCalls; ++i) {
        const int n = (i + t * 7) % (kCallers * kCalls);
        const int caller = n % kCallers, call = n / kCallers;
        const OrgId o = org(static_cast<uint8_t>(1 + caller % 4));  // org 1 is the provider's own
        switch (g->admit(entity(static_cast<uint16_t>(caller)), o, kOwn, static_cast<uint64_t>(call),
                         key(static_cast<uint64_t>(n)), at(1000), at(0))) {
          case ReplayOutcome::Admitted: admitted.fetch_add(1); break;
          case ReplayOutcome::Replay: replays.fetch_add(1); break;
          default: break;
        }
        if (t == 0 && i % 64 == 0) {
          const auto c = g->counts();
          if (c.total > 512 || c.external_total > 384) over = true;
          for (const auto& [org_id, count] : c.per_org)
            if (org_id != kOwn && count > 100) over = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto c = g->counts();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(static_cast<uint64_t>(admitted.load()), c.total);
  EXPECT_LE(c.total, 512u);
  EXPECT_LE(c.external_total, 384u);
  for (const auto& [org_id, count] : c.per_org) {
    if (org_id != kOwn) {
      EXPECT_LE(count, 100u);
    }
  }
  // Every proof that was admitted was refused as a replay by the seven others.
  EXPECT_EQ(replays.load(), admitted.load() * (kThreads - 1));
}

TEST(FailureLimiter, BucketsRefillAndEvict) {
  EXPECT_EQ(AdmissionFailureLimiter::try_new(1, 0, 1).error().message,
            "admission failure limiter capacity and refill must be > 0");
  EXPECT_EQ(AdmissionFailureLimiter::try_new(0, 1, 1).error().message,
            "admission failure limiter max_peers must be > 0");
  AdmissionFailureLimiter lim;
  EXPECT_TRUE(lim.may_attempt(7, at(0)));
  EXPECT_EQ(lim.tracked_peers(), 0u);
  for (int i = 0; i < 64; ++i) lim.on_failure(7, at(10));
  EXPECT_FALSE(lim.may_attempt(7, at(10)));
  EXPECT_TRUE(lim.may_attempt(8, at(10)));  // another peer is untouched
  EXPECT_EQ(lim.refused(), 1u);
  // Not yet a whole second: still empty; at one second: 8 tokens.
  EXPECT_FALSE(lim.may_attempt(7, at(10) + std::chrono::milliseconds(999)));
  EXPECT_TRUE(lim.may_attempt(7, at(11)));
  for (int i = 0; i < 8; ++i) lim.on_failure(7, at(11));
  EXPECT_FALSE(lim.may_attempt(7, at(11)));
  EXPECT_TRUE(lim.may_attempt(7, at(1'000'000)));  // refill saturates at capacity
  for (int i = 0; i < 63; ++i) lim.on_failure(7, at(1'000'000));
  EXPECT_TRUE(lim.may_attempt(7, at(1'000'000)));

  auto small = std::move(*AdmissionFailureLimiter::try_new(3, 2, 1));
  small->on_failure(1, at(5));
  small->on_failure(2, at(3));
  small->on_failure(3, at(4));
  small->on_failure(4, at(6));  // evicts peer 2, seen longest ago
  EXPECT_EQ(small->tracked_peers(), 3u);
  small->on_failure(1, at(6));  // refilled to 2, then two charges
  small->on_failure(1, at(6));
  EXPECT_FALSE(small->may_attempt(1, at(6)));
  small->on_failure(2, at(6));  // a fresh bucket again, evicting peer 3
  EXPECT_TRUE(small->may_attempt(2, at(6)));
}

}  // namespace
}  // namespace zav::zura::org
