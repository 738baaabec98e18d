#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace zav::base {
namespace {

using namespace std::chrono_literals;

TEST(Clock, WallUnitsAndPreEpochReadZero) {
  struct Case {
    int64_t wall_ns;
    uint64_t ns, us, ms;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {1'234'567'891, 1'234'567'891, 1'234'567, 1'234},
      {999, 999, 0, 0},
      {-1, 0, 0, 0},
      {INT64_MIN, 0, 0, 0},
      {INT64_MAX, uint64_t{INT64_MAX}, uint64_t{INT64_MAX} / 1000, uint64_t{INT64_MAX} / 1'000'000},
  };
  ManualClock clock;
  for (const Case& c : cases) {
    clock.set_wall(std::chrono::nanoseconds(c.wall_ns));
    EXPECT_EQ(clock.wall_ns(), c.ns) << c.wall_ns;
    EXPECT_EQ(clock.wall_us(), c.us) << c.wall_ns;
    EXPECT_EQ(clock.wall_ms(), c.ms) << c.wall_ns;
  }
}

TEST(Clock, SystemClockReadsTheRealTime) {
  // 2020-01-01 in ms: a wall clock reading below it is not the real clock.
  EXPECT_GT(Clock::system().wall_ms(), 1'577'836'800'000u);
  MonoTime a = Clock::system().monotonic();
  MonoTime b = Clock::system().monotonic();
  EXPECT_LE(a, b);
}

TEST(Clock, ManualClockAdvancesBothAndSaturates) {
  ManualClock clock(5s, MonoTime(10s));
  clock.advance(Duration::from_millis(1500));
  EXPECT_EQ(clock.monotonic(), MonoTime(11500ms));
  EXPECT_EQ(clock.monotonic_ns(), 11'500'000'000u);
  EXPECT_EQ(clock.wall_ns(), 6'500'000'000u);

  clock.set_wall(-3s);  // the wall clock alone steps back
  EXPECT_EQ(clock.wall_ns(), 0u);
  EXPECT_EQ(clock.monotonic(), MonoTime(11500ms));

  clock.advance(Duration::never());
  EXPECT_EQ(clock.monotonic().time_since_epoch().count(), INT64_MAX);
  clock.advance(Duration::from_secs(1));
  EXPECT_EQ(clock.monotonic().time_since_epoch().count(), INT64_MAX);
}

TEST(Clock, OverrideInstallsNestsAndRestores) {
  const Clock* system = &process_clock();
  EXPECT_EQ(system, &Clock::system());
  ManualClock outer(100ms, MonoTime(1s));
  ManualClock inner(200ms, MonoTime(2s));
  {
    ClockOverride g1(outer);
    EXPECT_EQ(&process_clock(), &outer);
    EXPECT_EQ(wall_now_ms(), 100u);
    EXPECT_EQ(wall_now_us(), 100'000u);
    EXPECT_EQ(wall_now_ns(), 100'000'000u);
    EXPECT_EQ(mono_now(), MonoTime(1s));
    {
      ClockOverride g2(inner);
      EXPECT_EQ(mono_now_ns(), 2'000'000'000u);
      EXPECT_EQ(wall_now_ms(), 200u);
    }
    EXPECT_EQ(&process_clock(), &outer);
  }
  EXPECT_EQ(&process_clock(), system);
}

class CoarseClock : public ::testing::Test {
 protected:
  ManualClock clock{1'000'000'000ns, MonoTime(1h)};
  ClockOverride guard{clock};
};

TEST_F(CoarseClock, RefreshesOnlyAfterOneMillisecond) {
  EXPECT_EQ(current_timestamp(), 1'000'000'000u);
  clock.advance(Duration::from_nanos(999'999));
  EXPECT_EQ(current_timestamp(), 1'000'000'000u) << "within 1 ms the cache answers";
  clock.advance(Duration::from_nanos(1));
  EXPECT_EQ(current_timestamp(), 1'001'000'000u) << "at exactly 1 ms it re-reads";
}

TEST_F(CoarseClock, ShowsAWallClockSetBackAtTheNextRefresh) {
  EXPECT_EQ(current_timestamp(), 1'000'000'000u);
  clock.set_wall(400ms);
  EXPECT_EQ(current_timestamp(), 1'000'000'000u);
  clock.advance(Duration::from_millis(1));
  EXPECT_EQ(current_timestamp(), 401'000'000u);
  clock.set_wall(-5s);
  clock.advance(Duration::from_millis(2));
  EXPECT_EQ(current_timestamp(), 0u) << "before the epoch reads 0";
}

TEST_F(CoarseClock, CacheIsPerThreadAndDropsOnClockSwap) {
  EXPECT_EQ(current_timestamp(), 1'000'000'000u);
  clock.set_wall(7s);  // monotonic time stands still
  uint64_t other = 0;
  std::thread([&] { other = current_timestamp(); }).join();
  EXPECT_EQ(other, 7'000'000'000u) << "a new thread has no cache yet";
  EXPECT_EQ(current_timestamp(), 1'000'000'000u) << "this thread's cache is untouched";

  // A cache filled from one clock must not answer for another, even one
  // whose monotonic time is earlier.
  ManualClock replacement(3s, MonoTime(1s));
  {
    ClockOverride swap(replacement);
    EXPECT_EQ(current_timestamp(), 3'000'000'000u);
  }
  EXPECT_EQ(current_timestamp(), 7'000'000'000u);
}

}  // namespace
}  // namespace zav::base
