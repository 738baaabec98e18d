#include <gtest/gtest.h>

#include <random>

#include "base/json_reader.h"
#include "test_util.h"
#include "zura/capability/capability_set.h"
#include "zura/capability/greedy_capability.h"
#include "zura/capability/modality.h"

namespace zav::zura {
namespace {

using test::bytes_of;
using test::set_of;
using test::tag;

TEST(CapabilitySet, BuildersRefuseReservedAndKeepSeparators) {
  CapabilitySet s = CapabilitySet{}.add_tag("gpu").add_tag("").add_tag("scope:subnet-local");
  for (auto t : {"causal:x", "heat:1", "fork-of:a", "scope:region:eu", "brimholt:x"})
    s = std::move(s).add_tag(t);
  ASSERT_EQ(s.tags.size(), 1u);
  EXPECT_EQ(s.tags.begin()->form(), Tag::Form::Opaque);

  s = std::move(s).add_tag("hardware.gpu=x").add_tag("hardware.gpu:x").add_tag("hardware.gpu=x");
  EXPECT_EQ(s.tags.size(), 3u);
  s = std::move(s).remove_tag("hardware.gpu=x").remove_tag("absent").remove_tag("scope:x");
  EXPECT_EQ(s, set_of({"gpu", "hardware.gpu:x"}));

  s = std::move(s).with_subnet_local_scope().with_subnet_local_scope();
  EXPECT_EQ(s.tags.size(), 3u);
  EXPECT_TRUE(s.tags.contains(tag("scope:subnet-local")));
  // Reserved tags cannot be removed through the user parser.
  s = std::move(s).remove_tag("scope:subnet-local");
  EXPECT_TRUE(s.tags.contains(tag("scope:subnet-local")));

  s = std::move(s).with_metadata("k", "1").with_metadata("k", "2");
  EXPECT_EQ(s.metadata.at("k"), "2");
}

TEST(CapabilitySet, CompactGoldenBytes) {
  EXPECT_EQ(CapabilitySet{}.to_bytes_compact(), (std::vector<uint8_t>{0x01, 0x00, 0x00}));
  std::vector<uint8_t> one = {0x01, 0x01, 0x0c};
  for (char c : std::string_view("hardware.gpu")) one.push_back(static_cast<uint8_t>(c));
  one.push_back(0x00);
  EXPECT_EQ(set_of({"hardware.gpu"}).to_bytes_compact(), one);

  std::string long_tag = "software.x=" + std::string(189, 'a');
  ASSERT_EQ(long_tag.size(), 200u);
  auto b = set_of({long_tag}, {{"b", "2"}, {"a", "1"}}).to_bytes_compact();
  ASSERT_EQ(b.size(), 1u + 1 + 2 + 200 + 1 + 8);
  EXPECT_EQ(b[2], 0xC8);
  EXPECT_EQ(b[3], 0x01);
  // Metadata in key order.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 204, b.end()),
            (std::vector<uint8_t>{0x02, 1, 'a', 1, '1', 1, 'b', 1, '2'}));
}

TEST(CapabilitySet, JsonGolden) {
  EXPECT_EQ(CapabilitySet{}.to_json(), R"({"tags":[],"metadata":{}})");
  auto s = set_of({"software.os=linux", "hardware.cpu_cores=8", "scope:subnet-local", "Zed"},
                  {{"z", "q\"\n\x01/"}, {"a", "\xc3\xa9"}});
  EXPECT_EQ(s.to_json(),
            "{\"tags\":[\"Zed\",\"hardware.cpu_cores=8\",\"scope:subnet-local\",\"software.os=linux\"],"
            "\"metadata\":{\"a\":\"\xc3\xa9\",\"z\":\"q\\\"\\n\\u0001/\"}}");
}

TEST(CapabilitySet, FromBytesTable) {
  auto compact_of = [](std::vector<uint8_t> v) { return v; };
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::optional<CapabilitySet> want;
  };
  const std::vector<Case> cases = {
      {"empty input", {}, std::nullopt},
      {"lone version byte", {0x01}, std::nullopt},
      {"lone brace", bytes_of("{"), std::nullopt},
      {"zero counts, extra bytes ignored", {0x01, 0x00, 0x00, 0xFF, 0xFF}, CapabilitySet{}},
      {"reserved tag accepted", compact_of({0x01, 0x01, 0x12, 's', 'c', 'o', 'p', 'e', ':', 's', 'u', 'b',
                                            'n', 'e', 't', '-', 'l', 'o', 'c', 'a', 'l', 0x00}),
       set_of({"scope:subnet-local"})},
      {"empty tag text", {0x01, 0x01, 0x00, 0x00}, std::nullopt},
      {"tag past the end", {0x01, 0x01, 0x05, 'a', 'b'}, std::nullopt},
      {"bad utf-8", {0x01, 0x01, 0x01, 0xFF, 0x00}, std::nullopt},
      {"varint over 64 bits", {0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, std::nullopt},
      {"metadata truncated", {0x01, 0x00, 0x01, 0x01, 'k'}, std::nullopt},
      {"duplicate tags and keys collapse", {0x01, 0x02, 0x01, 'g', 0x01, 'g', 0x02, 1, 'k', 1, '1', 1, 'k', 1, '2'},
       set_of({"g"}, {{"k", "2"}})},
      {"json with trailing newline", bytes_of("{\"tags\":[],\"metadata\":{}}\n"), CapabilitySet{}},
      {"json with trailing letter", bytes_of("{\"tags\":[],\"metadata\":{}}x"), std::nullopt},
      {"json array form is not taken", bytes_of("[]"), std::nullopt},
      {"json with leading space", bytes_of(" {}"), std::nullopt},
      {"json second object", bytes_of("{}{}"), std::nullopt},
      {"unknown first byte", {0x02, 0x00, 0x00}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CapabilitySet::from_bytes(c.in), c.want);
  }
}

TEST(CapabilitySet, CompactRoundTrip) {
  auto s = set_of({"hardware.gpu", "hardware.gpu=1", "hardware.gpu:1", "scope:region:eu", "x"},
                  {{"a", ""}, {"", "b"}});
  EXPECT_EQ(CapabilitySet::from_bytes(s.to_bytes_compact()), s);
  auto j = s.to_json();
  EXPECT_EQ(CapabilitySet::from_bytes(bytes_of(j)), s);
}

TEST(CapabilitySet, JsonReaderTable) {
  struct Case {
    std::string_view text;
    std::optional<CapabilitySet> want;
    std::string_view error;  // the whole display text
  };
  const Case cases[] = {
      {"{}", CapabilitySet{}, ""},
      {"[]", CapabilitySet{}, ""},
      {R"([["a"],{"k":"v"}])", set_of({"a"}, {{"k", "v"}}), ""},
      {R"({"tags":["a"],"extra":[1,{"x":2}]})", set_of({"a"}), ""},
      {R"({"tags":["a","a"],"metadata":{"k":"1","k":"2"}})", set_of({"a"}, {{"k", "2"}}), ""},
      {R"({"tags":["scope:x"]})", set_of({"scope:x"}), ""},
      {R"({"tags":[""]})", std::nullopt, "capability tag must be non-empty at line 1 column 11"},
      {R"({"tags":[],"tags":[]})", std::nullopt, "duplicate field `tags` at line 1 column 17"},
      {R"({"metadata":{},"metadata":{}})", std::nullopt, "duplicate field `metadata` at line 1 column 25"},
      {R"({"tags":"a"})", std::nullopt, "invalid type: string \"a\", expected a sequence at line 1 column 11"},
      {R"({"tags":[1]})", std::nullopt, "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"metadata":{"k":1}})", std::nullopt, "invalid type: integer `1`, expected a string at line 1 column 18"},
      {"5", std::nullopt, "invalid type: integer `5`, expected struct CapabilitySet at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = CapabilitySet::from_json(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  auto tags = CapabilitySet::tag_set_from_json(R"(["a","hardware.gpu"])");
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->size(), 2u);
}

// Hostile input: seeded, bounded mutations of valid encodings never crash
// the reader, and whatever it accepts re-encodes to something it reads back
// equal.
TEST(CapabilitySet, FromBytesSurvivesMutation) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto base_set = set_of({"hardware.gpu=nvidia", "scope:subnet-local", "software.os:linux"}, {{"k", "v"}});
  const std::vector<std::vector<uint8_t>> seeds = {base_set.to_bytes_compact(), bytes_of(base_set.to_json())};
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> b = seeds[i % 2];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0:
          if (!b.empty()) b[rng() % b.size()] = static_cast<uint8_t>(rng());
          break;
        case 1:
          if (!b.empty()) b.resize(rng() % b.size());
          break;
        default: b.insert(b.begin() + static_cast<long>(rng() % (b.size() + 1)), static_cast<uint8_t>(rng()));
      }
    }
    if (auto s = CapabilitySet::from_bytes(b)) {
      EXPECT_EQ(CapabilitySet::from_bytes(s->to_bytes_compact()), *s);
    }
  }
}

TEST(Modality, FromText) {
  EXPECT_EQ(modalities_from_str("text,,image"),
            (std::vector<Modality>{Modality::Text, Modality::Text, Modality::Image}));
  EXPECT_EQ(modalities_from_str(""), (std::vector<Modality>{Modality::Text}));
  EXPECT_EQ(modality_from_str("TEXT"), Modality::Text);
  EXPECT_EQ(modality_from_str("Image"), Modality::Text);
  EXPECT_EQ(modality_from_str("tool_use"), Modality::ToolUse);
  EXPECT_EQ(modality_from_str("embedding"), Modality::Embedding);
}

TEST(GreedyCapability, FromTags) {
  EXPECT_EQ(topology_scope_parse_wire("ZONE"), TopologyScope::Zone);
  EXPECT_EQ(topology_scope_parse_wire("Zone"), TopologyScope::Zone);
  EXPECT_EQ(topology_scope_parse_wire("zura"), TopologyScope::Zura);
  EXPECT_FALSE(topology_scope_parse_wire(""));
  EXPECT_FALSE(topology_scope_parse_wire("world"));

  struct Case {
    CapabilitySet set;
    GreedyCapability want;
  };
  const Case cases[] = {
      {set_of({"brimholt.greedy.enabled", "brimholt.greedy.proximity=300"}), {true, TopologyScope::Zura, 0}},
      {set_of({"brimholt.greedy.proximity=+255", "brimholt.greedy.scope=REGION"}),
       {false, TopologyScope::Region, 255}},
      {set_of({"brimholt.greedy.scope=bogus", "brimholt.greedy.enabled=true"}), {false, TopologyScope::Zura, 0}},
      {set_of({"brimholt.greedy.proximity=", "hardware.greedy.enabled"}), {false, TopologyScope::Zura, 0}},
      {set_of({"brimholt.greedy.proximity:7", "brimholt.greedy.scope:node"}), {false, TopologyScope::Node, 7}},
  };
  for (const auto& c : cases) EXPECT_EQ(GreedyCapability::from_capability_set(c.set), c.want) << c.set.to_json();
}

}  // namespace
}  // namespace zav::zura
