#include "base/duration.h"

#include <gtest/gtest.h>

namespace zav::base {
namespace {

TEST(Duration, NanosCarryIntoSeconds) {
  Duration d(1, 2'500'000'000u);
  EXPECT_EQ(d.secs(), 3u);
  EXPECT_EQ(d.subsec_nanos(), 500'000'000u);
}

TEST(Duration, ArithmeticSaturates) {
  EXPECT_TRUE(Duration::never().saturating_add(Duration::from_nanos(1)).is_never());
  EXPECT_TRUE(Duration(UINT64_MAX, 999'999'999).saturating_add(Duration(0, 1)).is_never());
  EXPECT_EQ(Duration::from_secs(1).saturating_sub(Duration::from_secs(2)), Duration::zero());
  EXPECT_EQ(Duration(2, 100).saturating_sub(Duration(1, 200)), Duration(0, 999'999'900));
  EXPECT_TRUE(Duration::from_secs(UINT64_MAX / 2 + 1).saturating_mul(2).is_never());
  EXPECT_EQ(Duration::from_millis(1500).saturating_mul(3), Duration(4, 500'000'000));
  EXPECT_EQ(Duration::never().as_millis_saturating(), UINT64_MAX);
  EXPECT_EQ(Duration(3, 7'000'001).as_millis_saturating(), 3007u);
}

TEST(Duration, FromSecsF64) {
  EXPECT_EQ(Duration::from_secs_f64(-1.0), Duration::zero());
  EXPECT_EQ(Duration::from_secs_f64(0.25), Duration::from_millis(250));
  EXPECT_TRUE(Duration::from_secs_f64(1e30).is_never());
}

}  // namespace
}  // namespace zav::base
