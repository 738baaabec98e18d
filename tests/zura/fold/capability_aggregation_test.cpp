#include "fold_test_util.h"
#include "zura/fold/capability_aggregation.h"

namespace zav::zura {
namespace {

GroupBy group(GroupBy::Kind kind, std::string prefix = {}, TaxonomyAxis axis = TaxonomyAxis::Hardware,
              std::string key = {}) {
  GroupBy g;
  g.kind = kind;
  g.prefix = std::move(prefix);
  g.axis = axis;
  g.key = std::move(key);
  return g;
}

Aggregation numeric(Aggregation::Kind kind, std::string axis_key) {
  Aggregation a;
  a.kind = kind;
  a.axis_key = std::move(axis_key);
  return a;
}

TEST(StrictSemver, ParseAndOrder) {
  for (const char* bad : {"v1.2.3", "3.11", "01.2.3", "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3.4", ""}) {
    EXPECT_FALSE(StrictSemver::parse(bad)) << bad;
  }
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+b1", "1.0.0+b2", "2.0.0"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(*StrictSemver::parse(ascending[i]), *StrictSemver::parse(ascending[i + 1])) << ascending[i];
  }
}

TEST(TagMatcherTest, MatchingAndRegexRefusal) {
  // The compiled form borrows the matcher, so the test keeps both.
  std::vector<std::unique_ptr<TagMatcher>> kept;
  auto compile = [&](const char* json) {
    kept.push_back(std::make_unique<TagMatcher>(*TagMatcher::from_json(json)));
    return *CompiledMatcher::compile(*kept.back());
  };
  auto range = compile(R"({"min":"1.2.0","kind":"version_range","axis_key":"software.v","max":"2.0.0"})");
  EXPECT_TRUE(range.matches_any({"software.v=1.2.0"}));
  EXPECT_TRUE(range.matches_any({"x", "software.v:2.0.0"}));
  EXPECT_FALSE(range.matches_any({"software.v=2.0.1", "software.v=v1.5.0", "software.v=1.5"}));
  EXPECT_FALSE(range.matches_any({}));
  auto rc = compile(R"(["version_range","software.v","2.0.0",null])");
  EXPECT_FALSE(rc.matches_any({"software.v=2.0.0-rc.1"}));
  auto bad_min = compile(R"({"kind":"version_range","axis_key":"software.v","min":"nope"})");
  EXPECT_TRUE(bad_min.matches_any({"software.v=0.0.1"}));
  EXPECT_FALSE(compile(R"({"kind":"version_range","axis_key":"nowhere.v"})").matches_any({"software.v=1.0.0"}));
  EXPECT_TRUE(compile(R"({"kind":"prefix","value":"hardware.gpu"})").matches_any({"hardware.gpux"}));
  EXPECT_TRUE(compile(R"({"kind":"axis_key","axis":"hardware","key":"gpu"})").matches_any({"hardware.gpu"}));
  EXPECT_FALSE(compile(R"({"kind":"axis","axis":"devices"})").matches_any({"hardware.gpu", "opaque"}));

  auto regex = TagMatcher::from_json(R"({"kind":"regex","pattern":"a\"b"})");
  ASSERT_TRUE(regex);
  auto err = CompiledMatcher::compile(*regex);
  ASSERT_FALSE(err);
  const auto text = err.error().to_string();
  EXPECT_TRUE(text.starts_with("TagMatcher::Regex { pattern: \"a\\\"b\" } requires the `regex` ")) << text;
  EXPECT_TRUE(text.ends_with("or use a different matcher (Exact / Prefix / Axis / AxisKey / VersionRange).")) << text;

  EXPECT_FALSE(TagMatcher::from_json(R"({"kind":"exact","value":"a","value":"b"})"));
  EXPECT_FALSE(TagMatcher::from_json(R"({"kind":"glob","value":"a"})"));
  EXPECT_FALSE(TagMatcher::from_json(R"({"value":"a"})"));
  EXPECT_FALSE(TagMatcher::from_json(R"({"kind":"prefix","prefix":"a"})"));
}

TEST(GroupByTest, Labels) {
  auto m = test::membership({"hardware.gpu", "hardware.gpu.vendor=amd", "hardware.gpu.vendor:intel", "hardware.gpux",
                             "hardware.gpu.vram_gb=24", "software.v=1", "software.v=2"}, 255);
  auto stem = group(GroupBy::Kind::TagStem, "hardware.gpu");
  EXPECT_EQ(stem.bucket_keys(m, 1), (std::vector<std::string>{"(present)", "vendor", "vram_gb"}));
  auto value = group(GroupBy::Kind::TagValue, "", TaxonomyAxis::Software, "v");
  EXPECT_EQ(value.bucket_keys(m, 1), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(group(GroupBy::Kind::Class).bucket_keys(m, 1), std::vector<std::string>{"0xff"});
  EXPECT_EQ(group(GroupBy::Kind::Region).bucket_keys(m, 1), std::vector<std::string>{"(none)"});
  EXPECT_EQ(group(GroupBy::Kind::Publisher).bucket_keys(m, 4660), std::vector<std::string>{"0x1234"});
}

class AggregationTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> rt_ = test::small_runtime();
  std::shared_ptr<CapabilityFold> fold_ = CapabilityFold::create(rt_);
  void put(uint64_t node, std::vector<std::string> tags, NodeState state, std::optional<std::string> region = {}) {
    auto m = test::membership(std::move(tags));
    m.state = state;
    m.region = std::move(region);
    ASSERT_TRUE(fold_->apply(test::envelope<CapabilityMembership>(1, node, 1, std::move(m))));
  }
};

TEST_F(AggregationTest, AggregateAndRank) {
  EXPECT_TRUE(aggregate(*fold_, {}, GroupBy{}, Aggregation{})->empty());
  put(1, {"hardware.gpu", "hardware.slots=4", "software.v=1"}, NodeState::Idle, "eu");
  put(2, {"hardware.gpu", "hardware.slots=+6", "hardware.slots=x", "software.v=2"}, NodeState::Busy, "eu");
  put(3, {"hardware.slots=18446744073709551615"}, NodeState::Reserved);
  put(4, {"hardware.gpu", "hardware.slots=100"}, NodeState::Faulty, "us");

  auto count = aggregate(*fold_, {}, group(GroupBy::Kind::Region), Aggregation{});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, (std::vector<std::pair<std::string, uint64_t>>{{"(none)", 1}, {"eu", 2}, {"us", 1}}));
  auto sum = numeric(Aggregation::Kind::SumNumericTag, "hardware.slots");
  auto sums = aggregate(*fold_, {}, group(GroupBy::Kind::State), sum);
  EXPECT_EQ(*sums, (std::vector<std::pair<std::string, uint64_t>>{
                       {"busy", 6}, {"faulty", 100}, {"idle", 4}, {"reserved", UINT64_MAX}}));
  auto min = numeric(Aggregation::Kind::MinNumericTag, "hardware.nothing");
  EXPECT_EQ(aggregate(*fold_, {}, group(GroupBy::Kind::State), min)->front().second, 0u);
  auto by_value = aggregate(*fold_, {}, group(GroupBy::Kind::TagValue, "", TaxonomyAxis::Software, "v"), Aggregation{});
  EXPECT_EQ(by_value->size(), 2u);
  TagMatcher regex;
  regex.kind = TagMatcher::Kind::Regex;
  regex.value = "x";
  EXPECT_FALSE(aggregate(*fold_, regex, GroupBy{}, Aggregation{}));

  auto q = CapacityQuery::from_json(
      R"({"limit":0,"group_by":{"kind":"class"},"sum_axis_key":"hardware.slots","extra":1})");
  ASSERT_TRUE(q) << q.error().to_string();
  auto rows = capacity_ranking(*fold_, *q, {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);  // faulty left out
  EXPECT_EQ((*rows)[0], (CapacityRow{"0x0", 1, 1, 1, 3, UINT64_MAX}));

  auto by_region = CapacityQuery::from_json(R"([{"kind":"exact","value":"hardware.gpu"},["region"],50,null,1])");
  ASSERT_TRUE(by_region) << by_region.error().to_string();
  auto rtt = [](uint64_t node) -> std::optional<uint32_t> {
    if (node == 1) return 10;
    if (node == 2) return 50;
    return std::nullopt;
  };
  auto ranked = capacity_ranking(*fold_, *by_region, rtt);
  ASSERT_EQ(ranked->size(), 1u);
  EXPECT_EQ((*ranked)[0], (CapacityRow{"eu", 1, 1, 0, 2, std::nullopt}));
  EXPECT_FALSE(CapacityQuery::from_json(R"({"group_by":{"kind":"class"}})"));
  // A fault inside a member carries one position, in the caller's text.
  auto nested = CapacityQuery::from_json(R"({"group_by":{"kind":"nope"},"limit":0})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().to_string(),
            "unknown variant `nope`, expected one of `class`, `state`, `region`, `publisher`, `tag_stem`, "
            "`tag_value` at line 1 column 38");
}

}  // namespace
}  // namespace zav::zura
