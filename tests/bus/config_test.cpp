#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "bus/adapter_error.h"
#include "bus/config.h"

namespace zav::bus {
namespace {

using base::Duration;

TEST(Config, EmptyBuilderGivesTheDefaults) {
  auto c = EventBusConfigBuilder().build();
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->num_shards, default_num_shards());
  EXPECT_GE(c->num_shards, 1);
  EXPECT_EQ(c->ring_buffer_capacity, 1u << 20);
  EXPECT_EQ(c->backpressure_mode, BackpressureMode::drop_oldest());
  EXPECT_EQ(c->batch.min_size, 1000u);
  EXPECT_EQ(c->batch.max_size, 10000u);
  EXPECT_EQ(c->batch.max_delay, Duration::from_millis(10));
  EXPECT_TRUE(c->batch.adaptive);
  EXPECT_EQ(c->batch.velocity_window, Duration::from_millis(100));
  EXPECT_EQ(c->adapter_timeout, Duration::from_secs(30));
  EXPECT_EQ(c->dispatch_retries, 0u);
  ASSERT_TRUE(c->scaling);
  EXPECT_EQ(c->scaling->max_shards, c->num_shards);
  EXPECT_EQ(c->scaling->min_shards, 1);
  EXPECT_EQ(c->scaling->fill_ratio_threshold, 0.7);
  EXPECT_FALSE(c->producer_nonce_path);
}

TEST(Config, ScalingSettingHasFourStates) {
  auto dflt = EventBusConfigBuilder().num_shards(5).default_scaling().build();
  ASSERT_TRUE(dflt);
  EXPECT_EQ(dflt->scaling->max_shards, 5);
  auto none = EventBusConfigBuilder().num_shards(5).no_scaling().build();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->scaling);
  ScalingPolicy p = ScalingPolicy::defaults(9);
  p.min_shards = 2;
  auto given = EventBusConfigBuilder().num_shards(5).scaling(p).build();
  ASSERT_TRUE(given);
  EXPECT_EQ(given->scaling->max_shards, 9);
  EXPECT_EQ(given->scaling->min_shards, 2);
  // Setting again replaces.
  auto replaced = EventBusConfigBuilder().num_shards(5).scaling(p).no_scaling().build();
  EXPECT_FALSE(replaced->scaling);
}

struct Row {
  const char* name;
  std::function<void(EventBusConfig&)> change;
  const char* text;  // full display text; empty: valid
};

TEST(Config, ValidationRulesInOrder) {
  const std::string guard =
      "invalid configuration: max_size must be <= 1000000 (hostile-config guard against "
      "`current_batch_size * 3 + target` overflow in adaptive batching)";
  const std::vector<Row> rows = {
      {"defaults", [](EventBusConfig&) {}, ""},
      {"no shards", [](EventBusConfig& c) { c.num_shards = 0; }, "invalid configuration: num_shards must be > 0"},
      {"first failure wins",
       [](EventBusConfig& c) {
         c.num_shards = 0;
         c.ring_buffer_capacity = 3;
       },
       "invalid configuration: num_shards must be > 0"},
      {"capacity 0", [](EventBusConfig& c) { c.ring_buffer_capacity = 0; },
       "invalid configuration: ring_buffer_capacity must be a power of 2"},
      {"capacity 1000", [](EventBusConfig& c) { c.ring_buffer_capacity = 1000; },
       "invalid configuration: ring_buffer_capacity must be a power of 2"},
      {"capacity 512", [](EventBusConfig& c) { c.ring_buffer_capacity = 512; },
       "invalid configuration: ring_buffer_capacity must be >= 1024"},
      {"capacity 1024", [](EventBusConfig& c) { c.ring_buffer_capacity = 1024; }, ""},
      {"timeout 0", [](EventBusConfig& c) { c.adapter_timeout = Duration::zero(); },
       "invalid configuration: adapter_timeout must be > 0"},
      {"timeout 1ns", [](EventBusConfig& c) { c.adapter_timeout = Duration::from_nanos(1); }, ""},
      {"sample 0", [](EventBusConfig& c) { c.backpressure_mode = BackpressureMode::sample(0); },
       "invalid configuration: BackpressureMode::Sample.rate must be > 0"},
      {"sample 1", [](EventBusConfig& c) { c.backpressure_mode = BackpressureMode::sample(1); }, ""},
      {"min 0", [](EventBusConfig& c) { c.batch.min_size = 0; }, "invalid configuration: min_size must be > 0"},
      {"max < min", [](EventBusConfig& c) { c.batch.max_size = 999; },
       "invalid configuration: max_size must be >= min_size"},
      {"max 1000000", [](EventBusConfig& c) { c.batch.max_size = 1'000'000; }, ""},
      {"max 1000001", [](EventBusConfig& c) { c.batch.max_size = 1'000'001; }, guard.c_str()},
      {"delay 0", [](EventBusConfig& c) { c.batch.max_delay = Duration::zero(); },
       "invalid configuration: max_delay must be > 0"},
      {"window 0", [](EventBusConfig& c) { c.batch.velocity_window = Duration::zero(); },
       "invalid configuration: velocity_window must be > 0 when adaptive batching is enabled"},
      {"window 0 not adaptive",
       [](EventBusConfig& c) {
         c.batch.adaptive = false;
         c.batch.velocity_window = Duration::zero();
       },
       ""},
      {"policy min 0", [](EventBusConfig& c) { c.scaling->min_shards = 0; },
       "invalid configuration: scaling policy: invalid configuration: min_shards must be > 0"},
  };
  for (const auto& row : rows) {
    EventBusConfig c;
    c.scaling = ScalingPolicy::defaults(c.num_shards);
    row.change(c);
    auto v = c.validate();
    if (std::string(row.text).empty()) {
      EXPECT_TRUE(v) << row.name << ": " << v.error().to_string();
    } else {
      ASSERT_FALSE(v) << row.name;
      EXPECT_EQ(v.error().to_string(), row.text) << row.name;
    }
  }
}

TEST(Config, ScalingPolicyRulesInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct PRow {
    std::function<void(ScalingPolicy&)> change;
    const char* detail;
  };
  const std::vector<PRow> rows = {
      {[&](ScalingPolicy& p) { p.fill_ratio_threshold = nan; },
       "fill_ratio_threshold must be finite (NaN/\u00b1inf rejected)"},
      {[&](ScalingPolicy& p) { p.fill_ratio_threshold = -inf; },
       "fill_ratio_threshold must be finite (NaN/\u00b1inf rejected)"},
      {[](ScalingPolicy& p) { p.fill_ratio_threshold = 0.0; }, "fill_ratio_threshold must be in (0.0, 1.0]"},
      {[](ScalingPolicy& p) { p.fill_ratio_threshold = 1.0; }, ""},
      {[](ScalingPolicy& p) { p.fill_ratio_threshold = 1.5; }, "fill_ratio_threshold must be in (0.0, 1.0]"},
      {[&](ScalingPolicy& p) { p.underutilized_threshold = inf; },
       "underutilized_threshold must be finite (NaN/\u00b1inf rejected)"},
      {[](ScalingPolicy& p) { p.underutilized_threshold = 0.0; }, ""},
      {[](ScalingPolicy& p) { p.underutilized_threshold = -0.1; }, "underutilized_threshold must be in [0.0, 1.0]"},
      {[](ScalingPolicy& p) { p.min_shards = 0; }, "min_shards must be > 0"},
      {[](ScalingPolicy& p) { p.min_shards = 5; }, "max_shards must be >= min_shards"},
      {[](ScalingPolicy& p) { p.cooldown = Duration::zero(); }, "cooldown must be > 0"},
      {[](ScalingPolicy& p) { p.metrics_window = Duration::zero(); }, "metrics_window must be > 0"},
      {[](ScalingPolicy& p) { p.scale_down_delay = Duration::zero(); }, "scale_down_delay must be > 0"},
      {[](ScalingPolicy& p) {
         p.cooldown = Duration::zero();
         p.scale_down_delay = Duration::zero();
       },
       "cooldown must be > 0"},
  };
  for (const auto& row : rows) {
    ScalingPolicy p = ScalingPolicy::defaults(4);
    row.change(p);
    auto v = p.validate();
    if (std::string(row.detail).empty()) {
      EXPECT_TRUE(v) << v.error().to_string();
    } else {
      ASSERT_FALSE(v) << row.detail;
      EXPECT_EQ(v.error().detail, row.detail);
    }
  }
}

TEST(Config, BuildReturnsTheValidationError) {
  auto c = EventBusConfigBuilder().num_shards(0).build();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "invalid configuration: num_shards must be > 0");
}

TEST(AdapterError, Renderings) {
  EXPECT_EQ(AdapterError::transient("x").to_string(), "transient error: x");
  EXPECT_EQ(AdapterError::fatal("y").to_string(), "fatal error: y");
  EXPECT_EQ(AdapterError::connection("").to_string(), "connection error: ");
  EXPECT_EQ(AdapterError::backpressure().to_string(), "backend backpressure");
  EXPECT_EQ(AdapterError::shutdown().to_string(), "adapter is shut down");
  EXPECT_EQ(AdapterError::serialization("bad").to_string(), "serialization error: bad");
}

}  // namespace
}  // namespace zav::bus
