#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pelox/replication_config.h"

namespace zav::pelox {
namespace {

TEST(ReplicationConfigValidation, DefaultsAndBoundaryValuesPass) {
  std::vector<ReplicationConfig> ok(8);
  ok[1].factor = 1;
  ok[2].factor = 16;
  ok[3].heartbeat_ms = 100;
  ok[4].heartbeat_ms = 300000;
  ok[5].replication_budget_fraction = 1.0f;
  ok[6].background_fraction = -0.0f;
  ok[7].leader_pinned = 6;  // only checked against a pinned set
  for (size_t i = 0; i < ok.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(ok[i].validate());
  }
  ReplicationConfig d;
  EXPECT_EQ(d.factor, 3);
  EXPECT_EQ(d.heartbeat_ms, 500u);
  EXPECT_EQ(d.replication_budget_fraction, 0.5f);
  EXPECT_EQ(d.background_fraction, 0.3f);
  ReplicationConfig pinned;
  pinned.placement = PlacementStrategy::pinned_to({5, 6});
  pinned.leader_pinned = 6;
  EXPECT_TRUE(pinned.validate());
}

TEST(ReplicationConfigValidation, EachRuleHasItsText) {
  using K = ReplicationConfigErrorKind;
  struct Case {
    const char* name;
    void (*edit)(ReplicationConfig&);
    K kind;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"factor 0", [](ReplicationConfig& c) { c.factor = 0; }, K::FactorTooSmall,
       "replication factor 0 below minimum 1"},
      {"factor 17", [](ReplicationConfig& c) { c.factor = 17; }, K::FactorTooLarge,
       "replication factor 17 above maximum 16"},
      {"heartbeat 99", [](ReplicationConfig& c) { c.heartbeat_ms = 99; }, K::HeartbeatTooShort,
       "heartbeat_ms 99 below minimum 100 ms"},
      {"heartbeat 300001", [](ReplicationConfig& c) { c.heartbeat_ms = 300001; }, K::HeartbeatTooLong,
       "heartbeat_ms 300001 above maximum 300000 ms"},
      {"budget 0", [](ReplicationConfig& c) { c.replication_budget_fraction = 0.0f; }, K::BudgetFraction,
       "replication_budget_fraction 0 outside (0.0, 1.0] or non-finite"},
      {"budget -0", [](ReplicationConfig& c) { c.replication_budget_fraction = -0.0f; }, K::BudgetFraction,
       "replication_budget_fraction -0 outside (0.0, 1.0] or non-finite"},
      {"budget NaN",
       [](ReplicationConfig& c) { c.replication_budget_fraction = std::numeric_limits<float>::quiet_NaN(); },
       K::BudgetFraction, "replication_budget_fraction NaN outside (0.0, 1.0] or non-finite"},
      {"budget 1.5", [](ReplicationConfig& c) { c.replication_budget_fraction = 1.5f; }, K::BudgetFraction,
       "replication_budget_fraction 1.5 outside (0.0, 1.0] or non-finite"},
      {"budget inf",
       [](ReplicationConfig& c) { c.replication_budget_fraction = std::numeric_limits<float>::infinity(); },
       K::BudgetFraction, "replication_budget_fraction inf outside (0.0, 1.0] or non-finite"},
      {"background 1", [](ReplicationConfig& c) { c.background_fraction = 1.0f; }, K::BackgroundFraction,
       "background_fraction 1 outside [0.0, 1.0) or non-finite"},
      {"background -0.25", [](ReplicationConfig& c) { c.background_fraction = -0.25f; }, K::BackgroundFraction,
       "background_fraction -0.25 outside [0.0, 1.0) or non-finite"},
      {"background 1.1 in shortest digits", [](ReplicationConfig& c) { c.background_fraction = 1.1f; },
       K::BackgroundFraction, "background_fraction 1.1 outside [0.0, 1.0) or non-finite"},
      {"pinned empty", [](ReplicationConfig& c) { c.placement = PlacementStrategy::pinned_to({}); }, K::PinnedEmpty,
       "PlacementStrategy::Pinned must list at least one NodeId"},
      {"pinned 17",
       [](ReplicationConfig& c) {
         std::vector<uint64_t> ids;
         for (uint64_t i = 1; i <= 17; ++i) ids.push_back(i);
         c.placement = PlacementStrategy::pinned_to(ids);
       },
       K::PinnedTooMany, "PlacementStrategy::Pinned has 17 nodes; ceiling is 16"},
      {"pinned duplicate smallest reported",
       [](ReplicationConfig& c) { c.placement = PlacementStrategy::pinned_to({3, 1, 3, 1}); }, K::PinnedDuplicate,
       "PlacementStrategy::Pinned contains duplicate NodeId 0x1"},
      {"leader outside the set",
       [](ReplicationConfig& c) {
         c.placement = PlacementStrategy::pinned_to({5});
         c.leader_pinned = 0xAB6;
       },
       K::LeaderNotPinned, "leader_pinned 0xab6 is not in the PlacementStrategy::Pinned set"},
      {"first failing rule wins",
       [](ReplicationConfig& c) {
         c.factor = 0;
         c.heartbeat_ms = 1;
       },
       K::FactorTooSmall, "replication factor 0 below minimum 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplicationConfig cfg;
    c.edit(cfg);
    auto r = cfg.validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

}  // namespace
}  // namespace zav::pelox
