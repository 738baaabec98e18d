#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "zura/capability/capability_set.h"
#include "zura/subnet/subnet_id.h"
#include "zura/subnet/subnet_policy.h"

namespace zav::zura {
namespace {

SubnetId id(uint32_t v) { return SubnetId(v); }

TEST(SubnetId, TextDepthAndParent) {
  struct Case {
    uint32_t raw;
    const char* text;
    uint8_t depth;
    uint32_t parent;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0, "global", 0, 0},
           {0x01000000, "1", 1, 0},
           {0x0A140000, "10.20", 2, 0x0A000000},
           {0x01000300, "1.0.3", 3, 0x01000000},
           {0x01020304, "1.2.3.4", 4, 0x01020300},
           {0x00000001, "0.0.0.1", 4, 0},
           {0xFF00FF00, "255.0.255", 3, 0xFF000000},
       }) {
    EXPECT_EQ(id(c.raw).to_string(), c.text);
    EXPECT_EQ(id(c.raw).depth(), c.depth) << c.text;
    EXPECT_EQ(id(c.raw).parent(), id(c.parent)) << c.text;
  }
  EXPECT_EQ(id(0x01020304).debug_string(), "SubnetId(16909060)");
  EXPECT_EQ(id(0x01000300).prefix_mask(), 0xFFFFFF00u);
  EXPECT_EQ(id(0).prefix_mask(), 0u);
}

TEST(SubnetId, FromLevels) {
  const uint8_t l3[] = {1, 0, 3}, l4[] = {1, 2, 3, 4}, l5[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(*SubnetId::from_levels({}), SubnetId::global());
  EXPECT_EQ(*SubnetId::from_levels(l3), id(0x01000300));
  EXPECT_EQ(*SubnetId::from_levels(l4), id(0x01020304));
  auto e = SubnetId::from_levels(l5);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), (SubnetError{SubnetTooManyLevels{5, 4}}));
  EXPECT_EQ(e.error().debug_string(), "TooManyLevels { got: 5, max: 4 }");
}

TEST(SubnetId, WithinAndCommonAncestor) {
  EXPECT_TRUE(SubnetId::is_within(id(0x01020000), id(0x01000000)));
  EXPECT_FALSE(SubnetId::is_within(id(0x01000000), id(0x01020000)));
  EXPECT_TRUE(SubnetId::is_within(id(0x01020300), id(0x01020300)));
  EXPECT_FALSE(SubnetId::is_within(id(0x02020300), id(0x01020300)));
  EXPECT_EQ(SubnetId::common_ancestor(id(0x01020300), id(0x01020400)), id(0x01020000));
  EXPECT_EQ(SubnetId::common_ancestor(id(0x01000000), id(0x02000000)), id(0));
  EXPECT_EQ(SubnetId::common_ancestor(id(0x01020304), id(0x01020304)), id(0x01020304));
  EXPECT_EQ(SubnetId::common_ancestor(id(0x01020300), id(0x01000000)), id(0x01000000));
  EXPECT_EQ(SubnetId::common_ancestor(id(0x01020300), id(0)), id(0));

  // Against a model: the deepest shared entry of the two ancestor chains.
  std::mt19937 rng(12);
  auto chain = [](SubnetId x) {
    std::vector<SubnetId> c{x};
    while (!x.is_global()) c.push_back(x = x.parent());
    return c;
  };
  for (int i = 0; i < 2000; ++i) {
    // Small level values so that ids share levels often.
    auto draw = [&] {
      uint32_t v = 0;
      for (int l = 0; l < 4; ++l) v = (v << 8) | (rng() % 3);
      return id(v);
    };
    const SubnetId a = draw(), b = draw();
    EXPECT_TRUE(SubnetId::is_within(a, SubnetId::global()));
    const auto ca = chain(a), cb = chain(b);
    SubnetId model = SubnetId::global();
    for (SubnetId x : ca)
      if (std::find(cb.begin(), cb.end(), x) != cb.end()) {
        model = x;
        break;
      }
    const SubnetId got = SubnetId::common_ancestor(a, b);
    EXPECT_TRUE(SubnetId::is_within(a, got) && SubnetId::is_within(b, got)) << a << " " << b;
    // The ancestor must lie on both parent chains (the relay walk relies on it).
    EXPECT_NE(std::find(ca.begin(), ca.end(), got), ca.end()) << a << " " << b;
    EXPECT_NE(std::find(cb.begin(), cb.end(), got), cb.end()) << a << " " << b;
    EXPECT_TRUE(SubnetId::is_within(model, got)) << a << " " << b;
  }
}

SubnetPolicy region_rack() {
  auto region = SubnetRule::map(SubnetRule::map(SubnetRule::create("region:", 0), "eu", 1), "us", 2);
  auto rack = SubnetRule::map(SubnetRule::create("rack:", 1), "a", 7);
  return SubnetPolicy::add_rule(SubnetPolicy::add_rule(SubnetPolicy{}, region), rack);
}

SubnetId assign(const SubnetPolicy& p, std::vector<std::string> tags) {
  return p.assign_from_rendered_tags(std::span<const std::string>(tags));
}

TEST(SubnetPolicy, Assignment) {
  const SubnetPolicy p = region_rack();
  EXPECT_EQ(assign(p, {"region:eu", "rack:a"}), id(0x01070000));
  EXPECT_EQ(assign(p, {"region:us", "region:eu"}), id(0x01000000));
  EXPECT_EQ(assign(p, {"region:eu", "region:us"}), id(0x01000000));
  EXPECT_EQ(assign(p, {"rack:a"}), id(0x00070000));
  EXPECT_EQ(assign(p, {"region:mars", "rack:"}), id(0));
  EXPECT_EQ(assign(p, {}), id(0));
  EXPECT_EQ(assign(SubnetPolicy{}, {"region:eu"}), id(0));

  // The same through a capability set's rendered tags.
  auto caps = CapabilitySet{}.add_tag("region:eu").add_tag("rack:a").add_tag("gpu");
  EXPECT_EQ(p.assign(caps), id(0x01070000));

  // Levels 1 and 3 set, level 2 untouched: an interior zero.
  auto p13 = SubnetPolicy::add_rule(p, SubnetRule::map(SubnetRule::create("zone:", 2), "z", 9));
  EXPECT_EQ(assign(p13, {"region:eu", "zone:z"}), id(0x01000900));
  EXPECT_EQ(assign(p13, {"region:eu", "zone:z"}).to_string(), "1.0.9");
}

TEST(SubnetPolicy, PrefixEmptyKeysAndOverrides) {
  auto exact = SubnetPolicy::add_rule(
      SubnetPolicy{}, SubnetRule::map(SubnetRule::create("edge", 0), "", 4));
  EXPECT_EQ(assign(exact, {"edge"}), id(0x04000000));
  EXPECT_EQ(assign(exact, {"edge2"}), id(0));
  EXPECT_TRUE(exact.can_assign_non_global());

  auto empty_all = SubnetPolicy::add_rule(SubnetPolicy{}, SubnetRule::map(SubnetRule::create("", 0), "", 4));
  EXPECT_EQ(assign(empty_all, {"", "x"}), id(0));
  EXPECT_FALSE(empty_all.can_assign_non_global());
  EXPECT_FALSE(SubnetPolicy{}.can_assign_non_global());
  EXPECT_FALSE(SubnetPolicy::add_rule(SubnetPolicy{}, SubnetRule::create("x", 0)).can_assign_non_global());

  auto two = SubnetPolicy::add_rule(
      SubnetPolicy::add_rule(SubnetPolicy{}, SubnetRule::map(SubnetRule::create("a:", 0), "x", 1)),
      SubnetRule::map(SubnetRule::create("b:", 0), "y", 2));
  EXPECT_EQ(assign(two, {"a:x", "b:y"}), id(0x02000000));
  EXPECT_EQ(assign(two, {"a:x"}), id(0x01000000));
}

TEST(SubnetPolicy, BuilderErrors) {
  auto r4 = SubnetPolicy::try_add_rule(SubnetPolicy{}, SubnetRule::create("p", 4));
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error(), (SubnetError{SubnetLevelOutOfRange{4}}));
  EXPECT_EQ(r4.error().debug_string(), "LevelOutOfRange { got: 4 }");
  EXPECT_TRUE(SubnetPolicy::try_add_rule(SubnetPolicy{}, SubnetRule::create("p", 3)));

  auto r0 = SubnetRule::try_map(SubnetRule::create("p", 0), "v", 0);
  ASSERT_FALSE(r0);
  EXPECT_EQ(r0.error().debug_string(), "LevelValueReserved");
  auto twice = SubnetRule::try_map(*SubnetRule::try_map(SubnetRule::create("p", 0), "v", 255), "v", 9);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->values.at("v"), 9);
  EXPECT_EQ(twice->values.size(), 1u);
}

TEST(SubnetPolicyDeathTest, InfallibleBuildersEndTheProcess) {
  EXPECT_DEATH((void)SubnetRule::map(SubnetRule::create("p", 0), "v", 0),
               "SubnetRule::map: level_value 0 is reserved \\(use try_map for fallible\\)");
  EXPECT_DEATH((void)SubnetPolicy::add_rule(SubnetPolicy{}, SubnetRule::create("p", 4)),
               "SubnetPolicy::add_rule: invalid rule \\(use try_add_rule for fallible\\)");
}

}  // namespace
}  // namespace zav::zura
