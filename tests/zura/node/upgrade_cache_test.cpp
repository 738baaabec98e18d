// The upgrade loop's per-peer records on a stepped clock: the exact
// jittered back-off and pair deferrals, saturation, and the reset a NAT
// class change applies.
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "base/clock.h"
#include "zura/node/rendezvous_pair.h"
#include "zura/node/traversal.h"
#include "zura/node/upgrade_cache.h"
#include "zura/node/zura_node.h"

namespace zav::zura {
namespace {

using base::Duration;

constexpr uint64_t kSeed = 0x0123456789ABCDEF;
constexpr uint64_t kPeer = 0xFEDCBA9876543210;

class UpgradeCacheTest : public ::testing::Test {
 protected:
  base::ManualClock clock_{std::chrono::seconds(1'700'000'000)};
  base::ClockOverride over_{clock_};
  UpgradeCache cache_;

  Duration until_next(uint64_t peer) const {
    auto e = cache_.get(peer);
    EXPECT_TRUE(e);
    return Duration::from_nanos(static_cast<uint64_t>((e->next_attempt - clock_.monotonic()).count()));
  }
};

TEST(UpgradeJitter, SplitMixOutputStepMatchesTheReferenceSequence) {
  // The first output of SplitMix64 from state 0 is 0xE220A8397B1DCDAF.
  EXPECT_EQ(splitmix64_top24(0), 0xE220A8u);
  EXPECT_EQ(jittered_delay(Duration::from_secs(10), Duration{}, 42), Duration::from_secs(10));
  // A span wider than the base never goes below zero.
  EXPECT_EQ(jittered_delay(Duration::from_nanos(1), Duration::from_secs(1), 0), Duration{});
}

TEST_F(UpgradeCacheTest, ConsecutiveFailuresBackOffByTheExactJitteredDoubling) {
  struct Step {
    uint64_t bound_secs;
    uint64_t delay_ns;
  };
  const Step steps[] = {{4, 3'056'051'493},   {8, 6'675'281'883},   {16, 13'736'870'289}, {32, 29'581'936'360},
                        {64, 51'574'483'872}, {64, 59'639'254'571}, {64, 53'484'256'745}};
  uint32_t failures = 0;
  for (const auto& s : steps) {
    ZuraNode::upgrade_record_failure(cache_, kSeed, kPeer);
    ++failures;
    EXPECT_EQ(cache_.get(kPeer)->failures, failures);
    const Duration d = until_next(kPeer);
    EXPECT_EQ(d, Duration::from_nanos(s.delay_ns)) << "failure " << failures;
    EXPECT_LE(d, Duration::from_secs(s.bound_secs));
    EXPECT_GT(d.as_nanos_saturating(), s.bound_secs * 750'000'000) << "more than three quarters of the bound";
    EXPECT_EQ(upgrade_failure_backoff(kSeed, kPeer, failures), d) << "the same node and peer, the same delay";
  }
}

TEST_F(UpgradeCacheTest, SaturatedFailureCountStaysAndKeepsTheLongestBound) {
  cache_.insert(kPeer, UpgradeCacheEntry{clock_.monotonic(), std::numeric_limits<uint32_t>::max(), false, false});
  ZuraNode::upgrade_record_failure(cache_, kSeed, kPeer);
  EXPECT_EQ(cache_.get(kPeer)->failures, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(until_next(kPeer), Duration::from_nanos(48'552'052'498));
}

TEST_F(UpgradeCacheTest, DeferAndDoneCreateFreshEntriesAndTouchOnlyTheirField) {
  ZuraNode::upgrade_record_defer(cache_, 7, Duration::from_secs(1));
  auto e = cache_.get(7);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->failures, 0u);
  EXPECT_FALSE(e->done);
  EXPECT_FALSE(e->in_flight);
  EXPECT_EQ(until_next(7), Duration::from_secs(1));
  EXPECT_FALSE(upgrade_due(*e, clock_.monotonic()));
  clock_.advance(Duration::from_secs(1));
  EXPECT_TRUE(upgrade_due(*cache_.get(7), clock_.monotonic()));

  ZuraNode::upgrade_record_failure(cache_, kSeed, 7);
  ZuraNode::upgrade_record_defer(cache_, 7, Duration::from_secs(2));
  EXPECT_EQ(cache_.get(7)->failures, 1u) << "a deferral keeps the failure count";
  ZuraNode::upgrade_record_done(cache_, 7);
  EXPECT_TRUE(cache_.get(7)->done);
  clock_.advance(Duration::from_secs(3600));
  EXPECT_FALSE(upgrade_due(*cache_.get(7), clock_.monotonic())) << "a done peer is never due";

  ZuraNode::upgrade_record_done(cache_, 8);
  EXPECT_EQ(cache_.get(8)->failures, 0u);
  EXPECT_TRUE(cache_.get(8)->done);
}

TEST_F(UpgradeCacheTest, ResetMakesEveryPeerDueAtOnceButKeepsRunningAttemptsMarked) {
  auto traversal = std::make_shared<NodeTraversal>();
  auto& cache = traversal->upgrade_cache;
  ZuraNode::upgrade_record_done(cache, 1);
  for (int i = 0; i < 3; ++i) ZuraNode::upgrade_record_failure(cache, kSeed, 2);
  cache.upsert(3, [&] { return UpgradeCacheEntry{clock_.monotonic(), 0, false, false}; },
               [](UpgradeCacheEntry& e) { e.in_flight = true; });
  std::optional<UpgradeAttemptGuard> running;
  running.emplace(upgrade_cache_of(traversal), 3);

  reset_upgrade_records(cache);
  const auto now = clock_.monotonic();
  for (uint64_t peer : {1, 2}) {
    auto e = cache.get(peer);
    EXPECT_EQ(e->failures, 0u);
    EXPECT_FALSE(e->done);
    EXPECT_TRUE(upgrade_due(*e, now)) << peer;
  }
  EXPECT_TRUE(cache.get(3)->in_flight) << "the reset leaves a running attempt alone";
  EXPECT_FALSE(upgrade_due(*cache.get(3), now));
  running.reset();
  EXPECT_FALSE(cache.get(3)->in_flight);
  EXPECT_TRUE(upgrade_due(*cache.get(3), now));

  { UpgradeAttemptGuard for_absent(upgrade_cache_of(traversal), 99); }
  EXPECT_FALSE(cache.contains(99)) << "a guard never creates an entry";
}

TEST(NatPairTable, EveryPairOfClassesAndItsDeferral) {
  using C = NatClass;
  using P = NatPairClass;
  const C classes[] = {C::Unknown, C::Open, C::Cone, C::Symmetric};
  const P want[4][4] = {
      {P::Direct, P::Direct, P::Punch, P::RoutedOnly},
      {P::Direct, P::Direct, P::Direct, P::Punch},
      {P::Punch, P::Direct, P::Punch, P::Punch},
      {P::RoutedOnly, P::Punch, P::Punch, P::RoutedOnly},
  };
  for (int own = 0; own < 4; ++own) {
    for (int peer = 0; peer < 4; ++peer) {
      EXPECT_EQ(classify_nat_pair(classes[own], classes[peer]), want[own][peer]) << own << "/" << peer;
      EXPECT_EQ(classify_nat_pair(classes[peer], classes[own]), want[own][peer]) << "symmetric";
    }
  }
  EXPECT_EQ(nat_class_from_byte(4), C::Unknown);
  EXPECT_EQ(nat_class_from_byte(255), C::Unknown);

  EXPECT_EQ(nat_pair_deferral(P::Punch, 0x10, 0x20), Duration::from_nanos(24'330'018'461));
  EXPECT_EQ(nat_pair_deferral(P::RoutedOnly, 0x10, 0x20), Duration::from_nanos(243'300'184'608));
  EXPECT_EQ(nat_pair_deferral(P::Direct, 0x10, 0x20), Duration{});
  for (uint64_t peer = 1; peer < 200; ++peer) {
    const Duration punch = nat_pair_deferral(P::Punch, 7, peer);
    const Duration routed = nat_pair_deferral(P::RoutedOnly, 7, peer);
    EXPECT_GT(punch, Duration::from_millis(22'500));
    EXPECT_LE(punch, Duration::from_secs(30));
    EXPECT_GT(routed, Duration::from_secs(225));
    EXPECT_LE(routed, Duration::from_secs(300));
  }
}

}  // namespace
}  // namespace zav::zura
