// The authentication-failure throttle on a stepped clock.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "zura/node/channels.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/zura_node.h"

namespace zav::zura {
namespace {

using base::Duration;

class ThrottleTest : public ::testing::Test {
 protected:
  ThrottleTest() {
    ctx_.channels = std::make_shared<NodeChannels>();
    ctx_.auth_failure_window = Duration::from_secs(60);
    ctx_.auth_throttle_duration = Duration::from_secs(30);
    ctx_.auth_failure_threshold = 16;
  }

  void fail(uint64_t peer = kPeer, int times = 1) {
    for (int i = 0; i < times; ++i) ZuraNode::record_auth_failure(peer, ctx_);
  }
  bool throttled(uint64_t peer = kPeer) {
    return ZuraNode::is_auth_throttled(peer, ctx_.channels->auth_failures, ctx_.auth_failure_threshold);
  }
  std::optional<AuthFailureState> record(uint64_t peer = kPeer) { return ctx_.channels->auth_failures.get(peer); }
  void step(Duration d) { clock_.advance(d); }

  static constexpr uint64_t kPeer = 0x1234;
  base::ManualClock clock_{std::chrono::seconds(1'700'000'000), base::MonoTime(std::chrono::hours(1))};
  base::ClockOverride guard_{clock_};
  DispatchCtx ctx_;
};

TEST_F(ThrottleTest, SixteenFailuresThrottleForThirtySecondsAndLaterFailuresPushTheEnd) {
  fail(kPeer, 15);
  EXPECT_FALSE(throttled());
  fail();
  const auto sixteenth = clock_.monotonic();
  EXPECT_TRUE(throttled());
  EXPECT_EQ(record()->throttled_until, sixteenth + std::chrono::seconds(30));

  step(Duration::from_secs(10));
  fail();
  EXPECT_EQ(record()->failures, 17);
  EXPECT_EQ(record()->throttled_until, clock_.monotonic() + std::chrono::seconds(30));

  // 29 s after the 17th failure: still throttled; at 30 s: lapsed and reset.
  step(Duration::from_secs(29));
  EXPECT_TRUE(throttled());
  step(Duration::from_secs(1));
  EXPECT_FALSE(throttled());
  auto lapsed = record();
  ASSERT_TRUE(lapsed);
  EXPECT_FALSE(lapsed->throttled_until);
  EXPECT_FALSE(lapsed->window_start);
  EXPECT_EQ(lapsed->failures, 0);

  // The next failure opens a new window with count 1.
  fail();
  EXPECT_EQ(record()->failures, 1);
  EXPECT_EQ(record()->window_start, clock_.monotonic());
  EXPECT_FALSE(throttled());
}

TEST_F(ThrottleTest, AWindowThatLapsesBelowTheThresholdRestarts) {
  fail(kPeer, 15);
  step(Duration::from_secs(61));
  fail();
  EXPECT_EQ(record()->failures, 1);
  EXPECT_FALSE(throttled());
  // Exactly one window later counts as lapsed too.
  fail(kPeer, 5);
  step(Duration::from_secs(60));
  fail();
  EXPECT_EQ(record()->failures, 1);
}

TEST_F(ThrottleTest, ThresholdsOffAndOne) {
  ctx_.auth_failure_threshold = 0xFFFF;
  fail(kPeer, 100);
  EXPECT_FALSE(record());
  EXPECT_FALSE(throttled());

  ctx_.auth_failure_threshold = 1;
  fail();
  EXPECT_TRUE(throttled());
}

TEST_F(ThrottleTest, ClearingEndsAThrottleAtOnceAndOnlyForThatPeer) {
  fail(kPeer, 16);
  fail(kPeer + 1, 16);
  ASSERT_TRUE(throttled());
  ZuraNode::clear_auth_failures(kPeer, ctx_.channels->auth_failures);
  EXPECT_FALSE(throttled());
  EXPECT_FALSE(record());
  EXPECT_TRUE(throttled(kPeer + 1));
}

TEST_F(ThrottleTest, CountSaturatesAndACheckWithoutRecordCreatesNone) {
  EXPECT_FALSE(throttled(99));
  EXPECT_FALSE(record(99));
  fail(kPeer, 70'000);
  EXPECT_EQ(record()->failures, 0xFFFF);
  EXPECT_TRUE(throttled());
}

TEST_F(ThrottleTest, AnOversizedThrottleDurationNeverLapses) {
  ctx_.auth_throttle_duration = Duration::never();
  fail(kPeer, 16);
  step(Duration::from_secs(1'000'000));
  EXPECT_TRUE(throttled());
}

}  // namespace
}  // namespace zav::zura
