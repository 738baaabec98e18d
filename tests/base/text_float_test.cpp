#include "base/text_float.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace zav::base {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
  double v;
  const char* display;
  const char* debug;
  const char* json;
  const char* schema;
};

TEST(TextFloat, F64Forms) {
  const Case cases[] = {
      {0.0, "0", "0.0", "0.0", "0.0"},
      {-0.0, "-0", "-0.0", "-0.0", "-0.0"},
      {1.0, "1", "1.0", "1.0", "1.0"},
      {16.0, "16", "16.0", "16.0", "16.0"},
      {100.0, "100", "100.0", "100.0", "100.0"},
      {0.5, "0.5", "0.5", "0.5", "0.5"},
      {12.34, "12.34", "12.34", "12.34", "12.34"},
      {-2.5, "-2.5", "-2.5", "-2.5", "-2.5"},
      {0.001234, "0.001234", "0.001234", "0.001234", "0.001234"},
      {1e-4, "0.0001", "0.0001", "0.0001", "0.0001"},
      {1.5e-5, "0.000015", "1.5e-5", "0.000015", "0.000015"},
      {1e-5, "0.00001", "1e-5", "0.00001", "0.00001"},
      {1e-6, "0.000001", "1e-6", "1e-6", "1e-6"},
      {1e-7, "0.0000001", "1e-7", "1e-7", "1e-7"},
      {-2.5e-8, "-0.000000025", "-2.5e-8", "-2.5e-8", "-2.5e-8"},
      {1e15, "1000000000000000", "1000000000000000.0", "1000000000000000.0", "1000000000000000.0"},
      {1e16, "10000000000000000", "1e16", "1e16", "1e+16"},
      {1.234e33, "1234000000000000000000000000000000", "1.234e33", "1.234e33", "1.234e+33"},
      {1e21, "1000000000000000000000", "1e21", "1e21", "1e+21"},
      {5e-324, nullptr, "5e-324", "5e-324", "5e-324"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004",
       "0.30000000000000004"},
      {1.7976931348623157e308, nullptr, "1.7976931348623157e308", "1.7976931348623157e308",
       "1.7976931348623157e+308"},
      {kInf, "inf", "inf", "null", "null"},
      {-kInf, "-inf", "-inf", "null", "null"},
      {kNaN, "NaN", "NaN", "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    if (c.display) {
      EXPECT_EQ(float_display(c.v), c.display);
    }
    EXPECT_EQ(float_debug(c.v), c.debug);
    EXPECT_EQ(float_json(c.v), c.json);
    EXPECT_EQ(float_schema(c.v), c.schema);
  }
  // The smallest subnormal in plain notation: 323 zeros after the point.
  std::string tiny = float_display(5e-324);
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
}

TEST(TextFloat, F32FormsUseSinglePrecisionDigits) {
  EXPECT_EQ(float_display(0.1f), "0.1");
  EXPECT_EQ(float_display(1.0f), "1");
  EXPECT_EQ(float_display(-0.25f), "-0.25");
  EXPECT_EQ(float_display(-0.0f), "-0");
  EXPECT_EQ(float_display(0.05f), "0.05");
  EXPECT_EQ(float_display(std::numeric_limits<float>::infinity()), "inf");
  EXPECT_EQ(float_display(std::numeric_limits<float>::quiet_NaN()), "NaN");
  EXPECT_EQ(float_debug(3.0f), "3.0");
  EXPECT_EQ(float_debug(1e16f), "1e16");
  EXPECT_EQ(float_debug(1.5e-5f), "1.5e-5");
  EXPECT_EQ(float_json(0.05f), "0.05");
  EXPECT_EQ(float_json(1.0f), "1.0");
  EXPECT_EQ(float_json(1e12f), "1000000000000.0");
  EXPECT_EQ(float_json(1e13f), "1e13");
  EXPECT_EQ(float_json(1e-6f), "0.000001");
  EXPECT_EQ(float_json(1e-7f), "1e-7");
  EXPECT_EQ(float_json(3.4028235e38f), "3.4028235e38");
  EXPECT_EQ(float_schema(1e16f), "1e+16");
}

// Every form reads back to the same value at its width.
TEST(TextFloat, RandomValuesRoundTrip) {
  std::mt19937_64 rng(7);
  auto back = [](const std::string& s, auto& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  for (int i = 0; i < 5000; ++i) {
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    for (const std::string& s : {float_display(d), float_debug(d), float_json(d), float_schema(d)}) {
      double out;
      ASSERT_TRUE(back(s, out)) << s;
      ASSERT_EQ(std::bit_cast<uint64_t>(out), std::bit_cast<uint64_t>(d)) << s;
    }
    float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    if (!std::isfinite(f)) continue;
    for (const std::string& s : {float_display(f), float_debug(f), float_json(f)}) {
      float out;
      ASSERT_TRUE(back(s, out)) << s;
      ASSERT_EQ(std::bit_cast<uint32_t>(out), std::bit_cast<uint32_t>(f)) << s;
    }
  }
}

}  // namespace
}  // namespace zav::base
