#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "test_util.h"
#include "zura/capability/placement.h"
#include "zura/capability/placement_registry.h"
#include "zura/capability/predicate_context.h"

namespace zav::zura {
namespace {

using test::set_of;

bool satisfies(const IntentRegistry& r, std::string_view intent, const CapabilitySet& s) {
  const auto& clauses = r.intents.find(intent)->second;
  PredicateContext ctx(s);
  return std::all_of(clauses.begin(), clauses.end(), [&](const RequiredCapability& c) { return c.evaluate(ctx); });
}

TEST(IntentRegistry, Defaults) {
  auto r = IntentRegistry::defaults();
  std::vector<std::string> names;
  for (const auto& [name, clauses] : r.intents) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"cpu-bound", "inference", "ml-training", "sensor-telemetry"}));

  EXPECT_TRUE(satisfies(r, "ml-training", set_of({"hardware.gpu", "hardware.gpu.vram_gb=24"})));
  EXPECT_FALSE(satisfies(r, "ml-training", set_of({"hardware.gpu", "hardware.gpu.vram_gb=16"})));
  EXPECT_FALSE(satisfies(r, "ml-training", set_of({"hardware.gpu=1", "hardware.gpu.vram_gb=32"})));
  EXPECT_FALSE(satisfies(r, "inference", set_of({"hardware.gpu", "software.model.0.id=x"})));
  EXPECT_TRUE(satisfies(r, "inference", set_of({"hardware.gpu", "software.model=x"})));
  EXPECT_TRUE(satisfies(r, "sensor-telemetry", set_of({"devices.cam"})));
  EXPECT_TRUE(satisfies(r, "sensor-telemetry", set_of({"devices.cam:front"})));
  EXPECT_FALSE(satisfies(r, "sensor-telemetry", set_of({"hardware.cam"})));
  EXPECT_TRUE(satisfies(r, "cpu-bound", set_of({"hardware.cpu_cores=4"})));
  EXPECT_FALSE(satisfies(r, "cpu-bound", set_of({"hardware.cpu_cores=3.5"})));
}

struct Fixed : PlacementFilter {
  explicit Fixed(bool v) : v(v) {}
  bool placement_score(uint64_t) const override { return v; }
  bool v;
};

TEST(PlacementFilterRegistry, RegisterContainsRemove) {
  PlacementFilterRegistry r;
  auto first = std::make_shared<Fixed>(true);
  EXPECT_TRUE(r.register_filter("f", {"python", first}));
  EXPECT_FALSE(r.register_filter("f", {"python", std::make_shared<Fixed>(false)}));
  EXPECT_TRUE(r.contains("f"));
  EXPECT_EQ(first.use_count(), 2);  // the first filter stayed
  EXPECT_TRUE(r.remove("f"));
  EXPECT_FALSE(r.remove("f"));
  EXPECT_FALSE(r.contains("f"));
  EXPECT_EQ(first.use_count(), 1);  // dropping the entry released it
  EXPECT_EQ(&PlacementFilterRegistry::global(), &PlacementFilterRegistry::global());
}

TEST(PlacementFilterRegistry, ConcurrentRegistrationHasOneWinner) {
  auto& r = PlacementFilterRegistry::global();
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (r.register_filter("id" + std::to_string(i), {"test", std::make_shared<Fixed>(true)})) ++wins;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 200);
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(r.remove("id" + std::to_string(i)));
}

}  // namespace
}  // namespace zav::zura
