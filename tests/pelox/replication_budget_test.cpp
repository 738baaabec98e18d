#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pelox/replication_budget.h"

namespace zav::pelox {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const base::MonoTime kStart = base::MonoTime() + std::chrono::hours(1);

TEST(ReplicationBudget, ForegroundEdges) {
  struct Case {
    const char* name;
    uint64_t drain;  // charged first, in Foreground
    uint64_t bytes;
    bool admitted;
    double left;
  };
  const std::vector<Case> cases = {
      {"whole bucket", 0, 62'500'000, true, 0},
      {"larger than the bucket, bucket full", 0, 70'000'000, true, 0},
      {"larger than the bucket, one byte short of full", 1, 70'000'000, false, 62'499'999},
      {"fits", 0, 1'000, true, 62'499'000},
      {"does not fit, not larger than the bucket", 62'000'000, 600'000, false, 500'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthBudget b(0.5f, kStart);
    EXPECT_EQ(b.capacity(), 62'500'000);
    if (c.drain) {
      ASSERT_TRUE(b.try_consume_with_class(c.drain, TrafficClass::Foreground, kStart, 0.3f));
    }
    EXPECT_EQ(b.try_consume_with_class(c.bytes, TrafficClass::Foreground, kStart, 0.3f), c.admitted);
    EXPECT_EQ(b.tokens(), c.left);
  }
}

TEST(ReplicationBudget, RefillAndZeroBytes) {
  BandwidthBudget b(0.5f, kStart);
  ASSERT_TRUE(b.try_consume_with_class(62'500'000, TrafficClass::Foreground, kStart, 0.3f));
  // Zero bytes are admitted in every class without a refill.
  for (auto cls : {TrafficClass::Foreground, TrafficClass::Background, TrafficClass::Priority}) {
    EXPECT_TRUE(b.try_consume_with_class(0, cls, kStart + seconds(1), 0.3f));
    EXPECT_EQ(b.tokens(), 0);
  }
  EXPECT_TRUE(b.try_consume_with_class(1, TrafficClass::Foreground, kStart + milliseconds(100), 0.3f));
  EXPECT_EQ(b.tokens(), 6'250'000 - 1);
  // A clock that reads earlier adds nothing; the refill stops at capacity.
  EXPECT_TRUE(b.try_consume_with_class(1, TrafficClass::Foreground, kStart, 0.3f));
  EXPECT_EQ(b.tokens(), 6'250'000 - 2);
  EXPECT_TRUE(b.try_consume_with_class(1, TrafficClass::Foreground, kStart + seconds(100), 0.3f));
  EXPECT_EQ(b.tokens(), 62'500'000 - 1);
}

TEST(ReplicationBudget, BackgroundReserveAndOverdraw) {
  BandwidthBudget b(0.5f, kStart);
  EXPECT_TRUE(b.try_consume_with_class(18'750'000, TrafficClass::Background, kStart, 0.3f));
  EXPECT_EQ(b.tokens(), 43'750'000);  // just above the reserve computed from the f32 fraction
  EXPECT_FALSE(b.try_consume_with_class(18'750'000, TrafficClass::Background, kStart, 0.3f));
  EXPECT_EQ(b.tokens(), 43'750'000);

  // An empty bucket: no overdraw within 60 s of the last grant (creation
  // counts as one), then one of at most a tenth of the bucket.
  struct Case {
    const char* name;
    std::chrono::nanoseconds after_start;
    uint64_t bytes;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"exactly 60 s after creation", seconds(60), 1'000, false},
      {"past 60 s, a tenth of the bucket", seconds(61), 6'250'000, true},
      {"past 60 s, above a tenth", seconds(61), 6'250'001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthBudget o(0.5f, kStart);
    const auto t = kStart + c.after_start;
    ASSERT_TRUE(o.try_consume_with_class(62'500'000, TrafficClass::Foreground, t, 0.3f));
    EXPECT_EQ(o.try_consume_with_class(c.bytes, TrafficClass::Background, t, 0.3f), c.admitted);
    EXPECT_EQ(o.tokens(), 0);
  }
  BandwidthBudget o(0.5f, kStart);
  const auto t1 = kStart + seconds(61);
  ASSERT_TRUE(o.try_consume_with_class(62'500'000, TrafficClass::Foreground, t1, 0.3f));
  ASSERT_TRUE(o.try_consume_with_class(1'000, TrafficClass::Background, t1, 0.3f));
  const auto t2 = t1 + seconds(30);
  ASSERT_TRUE(o.try_consume_with_class(62'500'000, TrafficClass::Foreground, t2, 0.3f));
  EXPECT_FALSE(o.try_consume_with_class(1'000, TrafficClass::Background, t2, 0.3f));  // overdrew 30 s ago
}

TEST(ReplicationBudget, PriorityBorrowsAndRefundsPayItBackFirst) {
  BandwidthBudget b(0.5f, kStart);
  ASSERT_TRUE(b.try_consume_with_class(62'500'000, TrafficClass::Foreground, kStart, 0.3f));
  EXPECT_TRUE(b.try_consume_with_class(31'250'000, TrafficClass::Priority, kStart, 0.3f));
  EXPECT_FALSE(b.try_consume_with_class(31'250'001, TrafficClass::Priority, kStart, 0.3f));
  EXPECT_EQ(b.tokens(), 0);

  BandwidthBudget r(0.5f, kStart);
  ASSERT_TRUE(r.try_consume_with_class(62'500'000, TrafficClass::Foreground, kStart, 0.3f));
  ASSERT_TRUE(r.try_consume_with_class(600, TrafficClass::Priority, kStart, 0.3f));
  r.refund(1'000);
  EXPECT_EQ(r.priority_borrowed(), 0);
  EXPECT_EQ(r.tokens(), 400);
  r.refund(100'000'000);  // never above capacity
  EXPECT_EQ(r.tokens(), 62'500'000);
}

TEST(ReplicationBudget, OddFractionsFallBackToTheSmallestBucket) {
  for (float f : {0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    BandwidthBudget b(f, kStart);
    EXPECT_EQ(b.capacity(), kMinBudgetFraction * 125'000'000.0) << f;
  }
  EXPECT_EQ(BandwidthBudget(4.0f, kStart).capacity(), 125'000'000.0);
}

TEST(ReplicationBackoff, HoldsDoubleThenStayAtThirtySeconds) {
  CatchupBackoff b;
  const uint64_t leader = 7;
  const std::vector<std::optional<int>> holds = {std::nullopt, std::nullopt, std::nullopt, 1, 2, 4, 8, 16, 30, 30};
  for (size_t i = 0; i < holds.size(); ++i) {
    SCOPED_TRACE(i + 1);
    b.record_empty(leader, kStart);
    if (!holds[i]) {
      EXPECT_FALSE(b.is_held(leader, kStart));
      continue;
    }
    EXPECT_TRUE(b.is_held(leader, kStart + seconds(*holds[i]) - milliseconds(1)));
    EXPECT_FALSE(b.is_held(leader, kStart + seconds(*holds[i])));
  }
  EXPECT_FALSE(b.is_held(8, kStart));
  b.record_progress(leader);
  EXPECT_FALSE(b.is_held(leader, kStart));
  EXPECT_EQ(b.entry(leader), nullptr);
}

TEST(ReplicationBackoff, PruneForgetsHoldsEndedAMinuteAgo) {
  CatchupBackoff b;
  for (int i = 0; i < 4; ++i) b.record_empty(1, kStart);  // held until +1 s
  b.record_empty(2, kStart);                              // no hold yet
  b.prune(kStart + seconds(60));
  EXPECT_EQ(b.size(), 2u);
  b.prune(kStart + seconds(61));
  EXPECT_EQ(b.size(), 1u);
  EXPECT_EQ(b.entry(1), nullptr);
  ASSERT_NE(b.entry(2), nullptr);
}

TEST(ReplicationOutstanding, FreshAnswersOnlyAndTheLeastRecentEvicted) {
  OutstandingRequests o;
  o.insert(1, 10, kStart);
  EXPECT_FALSE(o.take(1, 11, kStart));  // never sent
  EXPECT_FALSE(o.take(2, 10, kStart));  // another peer's id
  EXPECT_TRUE(o.take(1, 10, kStart + seconds(29) + milliseconds(999)));
  EXPECT_FALSE(o.take(1, 10, kStart));  // removed by the first take
  o.insert(1, 12, kStart);
  EXPECT_FALSE(o.take(1, 12, kStart + seconds(30)));
  EXPECT_EQ(o.size(), 0u);
  o.insert(1, 13, kStart + seconds(5));
  EXPECT_TRUE(o.take(1, 13, kStart));  // clock read earlier

  for (uint64_t i = 0; i < 257; ++i) o.insert(3, i, kStart);
  EXPECT_EQ(o.size(), 256u);
  EXPECT_FALSE(o.take(3, 0, kStart));
  EXPECT_TRUE(o.take(3, 1, kStart));
  EXPECT_TRUE(o.take(3, 256, kStart));

  o.insert(4, 1, kStart);
  o.insert(5, 1, kStart);
  o.remove_peer(4);
  EXPECT_FALSE(o.take(4, 1, kStart));
  EXPECT_TRUE(o.take(5, 1, kStart));
}

}  // namespace
}  // namespace zav::pelox
