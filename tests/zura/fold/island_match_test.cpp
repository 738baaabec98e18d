#include <cmath>

#include "fold_test_util.h"
#include "zura/fold/island_match.h"

namespace zav::zura {
namespace {

IslandRecord rec(uint64_t id, float load, std::vector<std::string> caps = {}, size_t units = 1, uint32_t p50 = 0) {
  return IslandRecord{id, std::vector<uint32_t>(units, 0), 0, std::move(caps), load, p50};
}

TEST(IslandSelect, Policies) {
  std::vector<IslandRecord> r = {rec(9, 0.7f), rec(5, 0.2f), rec(3, 0.2f)};
  EXPECT_EQ(select_islands(r, SelectionPolicy::LeastLoaded), (std::vector<uint64_t>{3, 5, 9}));
  EXPECT_EQ(select_islands(r, SelectionPolicy::Pack), (std::vector<uint64_t>{9, 3, 5}));
  EXPECT_EQ(select_islands(r, SelectionPolicy::LowestId), (std::vector<uint64_t>{3, 5, 9}));
  std::vector<IslandRecord> band = {rec(4, 0.75f), rec(7, 0.25f), rec(9, 0.5f)};
  EXPECT_EQ(select_islands(band, SelectionPolicy::LoadBand), (std::vector<uint64_t>{9, 4, 7}));
  EXPECT_EQ(select_islands(band, SelectionPolicy::LoadBand, std::nanf("")), (std::vector<uint64_t>{4, 7, 9}));
  EXPECT_EQ(selection_policy_from_name("pack"), SelectionPolicy::Pack);
  EXPECT_EQ(selection_policy_from_name("Pack"), std::nullopt);
}

class IslandMatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> rt_ = test::small_runtime();
  std::shared_ptr<CapabilityFold> caps_ = CapabilityFold::create(rt_);
  std::shared_ptr<IslandTopologyFold> islands_ = IslandTopologyFold::create(rt_);

  void host(uint64_t node, std::vector<std::string> tags) {
    ASSERT_TRUE(caps_->apply(test::envelope<CapabilityMembership>(1, node, 1, test::membership(std::move(tags)))));
  }
  void island(uint64_t node, IslandRecord r) {
    r.host = node;
    ASSERT_EQ(*islands_->apply(test::envelope<IslandRecord>(4, node, 1, std::move(r))), ApplyOutcome::Inserted);
  }
  std::vector<uint64_t> ids(const MatchCriteria& c, const HostIdSet& excluded = {}) {
    std::vector<uint64_t> out;
    for (const auto& r : match_island_records(*caps_, *islands_, c, excluded)) out.push_back(r.id);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(IslandMatchTest, HostQueryThenRecordTests) {
  host(1, {"gpu"});
  host(2, {"gpu"});
  host(3, {"cpu"});
  island(1, rec(10, 0.5f, {"model:a"}, 3, 1000));
  island(1, rec(11, 0.51f, {"model:A"}, 2, 1001));
  island(2, rec(20, 0.1f, {}, 0));
  island(3, rec(30, 0.1f));
  island(4, rec(40, 0.1f));  // host never announced
  MatchCriteria c;
  c.tags_all = {"gpu"};
  EXPECT_EQ(ids(c), (std::vector<uint64_t>{10, 11, 20}));
  EXPECT_EQ(ids(c, {2}), (std::vector<uint64_t>{10, 11}));
  c.min_units = 3;
  EXPECT_EQ(ids(c), (std::vector<uint64_t>{10}));
  c.min_units = 0;
  c.max_load = 0.5f;
  c.max_p50_latency_us = 1000;
  EXPECT_EQ(ids(c), (std::vector<uint64_t>{10, 20}));
  c.require_all = {"model:a"};
  EXPECT_EQ(ids(c), (std::vector<uint64_t>{10}));
  c.require_all.clear();
  c.require_any = {"model:a", "model:x"};
  EXPECT_EQ(ids(c), (std::vector<uint64_t>{10}));
  MatchCriteria none;
  none.tags_all = {"tpu"};
  EXPECT_TRUE(ids(none).empty());
  EXPECT_EQ(islands_->stats().get(kQueries), 6u);  // not touched when no host matched

  MatchCriteria pref;
  pref.tags_all = {"gpu"};
  pref.prefer_capability = "model:A";
  EXPECT_EQ(match_islands(*caps_, *islands_, pref, {}), (std::vector<uint64_t>{11, 20, 10}));
}

}  // namespace
}  // namespace zav::zura
