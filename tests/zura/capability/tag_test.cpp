#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "absl/container/flat_hash_set.h"
#include "base/json_writer.h"
#include "test_util.h"
#include "zura/capability/tag.h"

namespace zav::zura {
namespace {

using Form = Tag::Form;
using test::tag;

struct ParseCase {
  std::string_view text;
  Form form;
  TaxonomyAxis axis;
  std::string_view a;  // key, prefix or text
  std::string_view b;  // value or rest
  TagSeparator sep;
};

TEST(Tag, ParseTable) {
  constexpr auto H = TaxonomyAxis::Hardware, S = TaxonomyAxis::Software, D = TaxonomyAxis::Devices,
                 B = TaxonomyAxis::Brimholt;
  constexpr auto Eq = TagSeparator::Equals, Co = TagSeparator::Colon;
  const ParseCase cases[] = {
      {"scope:subnet-local", Form::Reserved, H, "scope:", "subnet-local", Eq},
      {"scope:", Form::Reserved, H, "scope:", "", Eq},
      {"causal:x", Form::Reserved, H, "causal:", "x", Eq},
      {"brimholt:cache", Form::Reserved, H, "brimholt:", "cache", Eq},
      {"fork-of:abc", Form::Reserved, H, "fork-of:", "abc", Eq},
      {"heat:9", Form::Reserved, H, "heat:", "9", Eq},
      {"brimholt.greedy.enabled", Form::Axis, B, "greedy.enabled", "", Eq},
      {"gpu", Form::Opaque, H, "gpu", "", Eq},
      {"model:llama", Form::Opaque, H, "model:llama", "", Eq},
      {"nat:full-cone", Form::Opaque, H, "nat:full-cone", "", Eq},
      {"Hardware.gpu", Form::Opaque, H, "Hardware.gpu", "", Eq},
      {"hardwares.gpu", Form::Opaque, H, "hardwares.gpu", "", Eq},
      {"Scope:x", Form::Opaque, H, "Scope:x", "", Eq},
      {"hardware.", Form::Axis, H, "", "", Eq},
      {"hardware.gpu=", Form::AxisValue, H, "gpu", "", Eq},
      {"hardware.=x", Form::AxisValue, H, "", "x", Eq},
      {"hardware.gpu.vendor=nvidia", Form::AxisValue, H, "gpu.vendor", "nvidia", Eq},
      {"devices.cam:front=left", Form::AxisValue, D, "cam", "front=left", Co},
      {"software.os=linux:x86", Form::AxisValue, S, "os", "linux:x86", Eq},
      {"software.tool.0.name:Search", Form::AxisValue, S, "tool.0.name", "Search", Co},
      {"hardware.gpu =x", Form::AxisValue, H, "gpu ", "x", Eq},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Tag::parse(c.text);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->form(), c.form);
    if (t->is_axis()) {
      EXPECT_EQ(t->axis(), c.axis);
      EXPECT_EQ(t->key(), c.a);
      EXPECT_EQ(t->value(), c.b);
      EXPECT_EQ(t->separator(), c.sep);
    } else if (t->form() == Form::Reserved) {
      EXPECT_EQ(t->prefix(), c.a);
      EXPECT_EQ(t->rest(), c.b);
    } else {
      EXPECT_EQ(t->text(), c.a);
    }
    // Rendering gives the text back, byte for byte.
    EXPECT_EQ(t->to_string(), c.text);
    EXPECT_EQ(t->text_size(), c.text.size());
  }
}

TEST(Tag, RenderRoundTripsRandomTexts) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const std::string_view pieces[] = {"hardware", "software", "devices", "brimholt", ".", "=",
                                     ":", "scope:", "gpu", "x", "", "\xc3\xa9", " ", "heat:"};
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)];
    auto t = Tag::parse(text);
    if (text.empty()) {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->to_string(), text);
    auto again = Tag::parse(t->to_string());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *t);
  }
}

TEST(Tag, ErrorsAndUserParsing) {
  auto empty = Tag::parse("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, CapabilityTagErrorKind::Empty);
  EXPECT_EQ(empty.error().to_string(), "capability tag must be non-empty");
  EXPECT_EQ(Tag::parse_user("").error().kind, CapabilityTagErrorKind::Empty);

  for (std::string_view text : {"scope:", "scope:subnet-local", "causal:x", "heat:1", "fork-of:a",
                                "brimholt:c"}) {
    auto r = Tag::parse_user(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, CapabilityTagErrorKind::ReservedPrefix);
    EXPECT_EQ(r.error().tag, text);
  }
  EXPECT_EQ(Tag::parse_user("scope:a\"b").error().to_string(),
            "tag \"scope:a\\\"b\" starts with reserved prefix \"scope:\"; user code cannot emit "
            "reserved-prefix tags");
  EXPECT_TRUE(Tag::parse_user("brimholt.greedy.enabled"));
  EXPECT_EQ(starts_with_reserved_prefix("heat:"), "heat:");
  EXPECT_FALSE(starts_with_reserved_prefix("heat"));
}

TEST(Tag, EqualitySemanticEqualityAndHash) {
  Tag eq = tag("hardware.gpu=x"), colon = tag("hardware.gpu:x");
  EXPECT_NE(eq, colon);
  EXPECT_TRUE(Tag::semantic_eq(eq, colon));
  EXPECT_TRUE(eq < colon);
  EXPECT_FALSE(Tag::semantic_eq(tag("hardware.gpu"), tag("hardware.gpu=")));
  EXPECT_FALSE(Tag::semantic_eq(tag("hardware.gpu=x"), tag("software.gpu=x")));
  absl::flat_hash_set<Tag> set{eq, colon, tag("hardware.gpu=x")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(Tag::axis_value(TaxonomyAxis::Hardware, "gpu", "x", TagSeparator::Colon)));
}

TEST(Tag, OrderTable) {
  // Ascending, each strictly before the next.
  const std::vector<std::string_view> sorted = {
      "hardware.",        "hardware.cpu",    "hardware.gpu",      "software.os",
      "devices.a",        "brimholt.z",      "hardware.a=1",      "hardware.a=2",
      "hardware.a:2",     "hardware.b=0",    "hardware.cpu_cores=8", "software.a=1",
      "devices.a=1",      "causal:z",        "scope:a",           "scope:b",
      "Hardware.gpu",     "gpu",             "model:llama",       "\xc3\xa9"};
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    SCOPED_TRACE(std::string(sorted[i]) + " < " + std::string(sorted[i + 1]));
    EXPECT_TRUE(Tag::lt(tag(sorted[i]), tag(sorted[i + 1])));
    EXPECT_FALSE(Tag::lt(tag(sorted[i + 1]), tag(sorted[i])));
  }
  std::vector<Tag> shuffled;
  for (auto t : sorted) shuffled.push_back(tag(t));
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::sort(shuffled.begin(), shuffled.end());
  for (size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(shuffled[i].to_string(), sorted[i]);
}

TEST(TagKey, Forms) {
  TagKey k{TaxonomyAxis::Devices, "cam"};
  EXPECT_EQ(k.to_string(), "devices.cam");
  EXPECT_EQ(k.debug_string(), "TagKey { axis: Devices, key: \"cam\" }");
  EXPECT_EQ((TagKey{TaxonomyAxis::Hardware, "a\"b"}).debug_string(),
            "TagKey { axis: Hardware, key: \"a\\\"b\" }");
  std::string json;
  base::json::Writer w(json);
  k.write_json(w);
  EXPECT_EQ(json, R"({"axis":"devices","key":"cam"})");
  EXPECT_EQ(axis_from_name("brimholt"), TaxonomyAxis::Brimholt);
  EXPECT_FALSE(axis_from_name("Hardware"));
}

}  // namespace
}  // namespace zav::zura
