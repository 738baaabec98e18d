// The shared small arithmetic: decimal text, saturating sums and deadlines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/decimal.h"
#include "base/id_text.h"
#include "base/saturating.h"

namespace zav::base {
namespace {

TEST(Decimal, DigitsAndTheLenientPlus) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> digits, lenient;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"007", 7, 7},
      {"+7", std::nullopt, 7},
      {"++7", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_digits<uint64_t>(c.text), c.digits) << c.text;
    EXPECT_EQ(parse_decimal<uint64_t>(c.text), c.lenient) << c.text;
  }
}

TEST(Decimal, BoundsOfNarrowTypesAndExplicitMaxima) {
  EXPECT_EQ(parse_decimal<uint8_t>("255"), uint8_t{255});
  EXPECT_FALSE(parse_decimal<uint8_t>("256"));
  EXPECT_EQ(parse_decimal<uint16_t>("65535"), uint16_t{65535});
  EXPECT_FALSE(parse_decimal<uint16_t>("65536"));
  EXPECT_EQ(parse_decimal<uint32_t>("65535", 65535), 65535u);
  EXPECT_FALSE(parse_decimal<uint32_t>("65536", 65535));
  const auto big = parse_digits<unsigned __int128>("340282366920938463463374607431768211455");
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, ~static_cast<unsigned __int128>(0));
  EXPECT_FALSE(parse_digits<unsigned __int128>("340282366920938463463374607431768211456"));
}

TEST(Decimal, PairsReadBackAtEveryWidth) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(decimal_pair(0, 0), "0:0");
  EXPECT_EQ(decimal_pair(17, 3), "17:3");
  EXPECT_EQ(decimal_pair(10, 9, '-'), "10-9");
  EXPECT_EQ(decimal_pair(kMax, kMax), "18446744073709551615:18446744073709551615");
  for (uint64_t a : {uint64_t{1}, uint64_t{999999}, kMax - 1}) {
    const std::string t = decimal_pair(a, kMax - a);
    const auto colon = t.find(':');
    EXPECT_EQ(parse_decimal<uint64_t>(std::string_view(t).substr(0, colon)), a);
    EXPECT_EQ(parse_decimal<uint64_t>(std::string_view(t).substr(colon + 1)), kMax - a);
  }
}

TEST(Saturating, ValuesStickAtTheirEnds) {
  EXPECT_EQ(saturating_add<uint64_t>(UINT64_MAX - 1, 1), UINT64_MAX);
  EXPECT_EQ(saturating_add<uint64_t>(UINT64_MAX - 1, 2), UINT64_MAX);
  EXPECT_EQ(saturating_add<uint8_t>(254, 1), 255);
  EXPECT_EQ(saturating_add<uint8_t>(255, 1), 255);
  EXPECT_EQ(saturating_sub<uint64_t>(3, 5), 0u);
  EXPECT_EQ(saturating_sub<uint64_t>(5, 3), 2u);
  EXPECT_EQ(saturating_mul<uint64_t>(UINT64_MAX / 2, 3), UINT64_MAX);
  EXPECT_EQ(saturating_mul<uint64_t>(6, 7), 42u);
}

TEST(Saturating, SharedCountersOfAnyWidth) {
  std::atomic<uint64_t> wide{UINT64_MAX - 3};
  saturating_add(wide, 10);
  EXPECT_EQ(wide.load(), UINT64_MAX);
  std::atomic<uint32_t> narrow{UINT32_MAX - 1};
  saturating_add(narrow, uint64_t{1} << 40);  // wider than the counter
  EXPECT_EQ(narrow.load(), UINT32_MAX);
  saturating_sub(narrow, uint64_t{1} << 40);
  EXPECT_EQ(narrow.load(), 0u);
  std::atomic<uint64_t> n{5};
  saturating_sub(n, 2);
  EXPECT_EQ(n.load(), 3u);
}

TEST(Deadline, ClampsAtTheLatestInstant) {
  const MonoTime now{std::chrono::seconds(100)};
  EXPECT_EQ(deadline_after(now, Duration::from_secs(5)), now + std::chrono::seconds(5));
  EXPECT_EQ(deadline_after(now, Duration::never()), MonoTime::max());
  EXPECT_EQ(deadline_after(MonoTime::max() - std::chrono::nanoseconds(1), Duration::from_nanos(2)),
            MonoTime::max());
}

}  // namespace
}  // namespace zav::base
