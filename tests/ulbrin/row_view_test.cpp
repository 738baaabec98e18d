// Row views, the filter and the string projection.
#include "random_rows.h"
#include "test_util.h"
#include "ulbrin/aggregate.h"
#include "ulbrin/row_view.h"
#include "zura/capability/predicate_context.h"

namespace zav::ulbrin {
namespace {

using namespace test;
using P = Predicate;

std::vector<std::string> tag_texts(const RowView& v) {
  std::vector<std::string> out;
  for (const zura::Tag& t : v.tags) out.push_back(t.to_string());
  return out;
}

using Texts = std::vector<std::string>;

TEST(RowView, FieldsInPushOrder) {
  EXPECT_EQ(tag_texts(synthetic_row_view(row(255, 7, R"({"c":"x","a":{"b":1}})"))),
            (Texts{"brimholt.origin=00000000000000ff", "brimholt.seq=7", "brimholt.a.b=1", "brimholt.c=x"}));
  EXPECT_EQ(tag_texts(synthetic_row_view(row(1, 2, R"({"n":null,"xs":[1,2],"t":true,"f":-3,"g":1.5})"))),
            (Texts{"brimholt.origin=0000000000000001", "brimholt.seq=2", "brimholt.f=-3", "brimholt.g=1.5",
                   "brimholt.t=true"}));
}

TEST(RowView, PayloadsThatAreNotObjectsAddNothing) {
  for (std::string_view payload : {"[1,2]", "\"s\"", "12", "not json", "", "{\"a\":1"}) {
    EXPECT_EQ(synthetic_row_view(row(1, 2, payload)).tags.size(), 2u) << payload;
  }
}

TEST(RowView, RepeatedNamesKeepEveryTagAndTheLastMetadata) {
  const ResultRow r = row(1, 7, R"({"a":{"b":1},"a.b":2,"seq":99})");
  const RowView v = synthetic_row_view(r);
  EXPECT_EQ(tag_texts(v), (Texts{"brimholt.origin=0000000000000001", "brimholt.seq=7", "brimholt.a.b=1",
                                 "brimholt.a.b=2", "brimholt.seq=99"}));
  EXPECT_EQ(v.metadata.at("a.b"), "2");
  EXPECT_EQ(v.metadata.at("seq"), "99");
  // A tag test sees both values, a metadata test only the last.
  auto kept = [&](const P& p) { return execute_filter({r}, p.to_wire())->size() == 1; };
  EXPECT_TRUE(kept(field_eq("a.b", "1")));
  EXPECT_FALSE(kept(P::MetadataEquals{"a.b", "1"}));
  EXPECT_TRUE(kept(field_eq("seq", "7")));
  EXPECT_TRUE(kept(field_eq("seq", "99")));
}

TEST(RowView, EmptyKeys) {
  EXPECT_EQ(synthetic_row_view(row(1, 2, R"({"":5})")).tags.size(), 2u);
  EXPECT_EQ(tag_texts(synthetic_row_view(row(1, 2, R"({"a":{"":5}})"))).back(), "brimholt.a.=5");
  // An object under the empty key names its members by their keys alone.
  const ResultRow nested = row(1, 2, R"({"":{"x":5}})");
  EXPECT_EQ(tag_texts(synthetic_row_view(nested)).back(), "brimholt.x=5");
  EXPECT_EQ(execute_filter({nested}, field_eq("x", "5").to_wire())->size(), 1u);
}

// The reader's nesting limit holds for payloads: one level more than it
// allows makes the payload "not JSON" for the view, projections and numbers.
TEST(RowView, PayloadsNestedBeyondTheLimitAreNotJson) {
  // An object holding x and, under d, arrays down to `levels` in all.
  auto nested = [](int levels) {
    std::string s = R"({"x":1,"d":)";
    for (int i = 1; i < levels; ++i) s += "[";
    for (int i = 1; i < levels; ++i) s += "]";
    return s + "}";
  };
  const ResultRow ok = row(1, 1, nested(127));
  const ResultRow deep = row(1, 1, nested(128));
  EXPECT_EQ(synthetic_row_view(ok).tags.size(), 3u);
  EXPECT_EQ(synthetic_row_view(deep).tags.size(), 2u);
  EXPECT_EQ(execute_filter({ok, deep}, field_eq("x", "1").to_wire())->size(), 1u);
  EXPECT_EQ(extract_string_projection(ok, "x"), "1");
  EXPECT_EQ(extract_string_projection(deep, "x"), std::nullopt);
  EXPECT_EQ(extract_numeric(deep, "x"), std::nullopt);
  EXPECT_EQ(extract_numeric(deep, "seq"), 1.0);
}

TEST(Filter, PredicatesThatDoNotRebuildFailTheWholeFilter) {
  const std::vector<ResultRow> rows = {row(1, 1, "{}")};
  zura::PredicateWire leaf = field_eq("a", "1").to_wire();
  struct Case {
    zura::PredicateWire wire;
    std::vector<ResultRow> rows;
    std::string text;
  };
  zura::PredicateWire root_out = leaf;
  root_out.nodes.push_back(leaf.nodes[0]);
  root_out.root_idx = 3;
  zura::PredicateWire child_out{{leaf.nodes[0], {zura::PredicateNodeWire::Not{4}}}, 1};
  zura::PredicateWire cycle{{{zura::PredicateNodeWire::Not{1}}, leaf.nodes[0]}, 0};
  const std::vector<Case> cases = {
      {{}, {}, "Empty"},
      {{}, rows, "Empty"},
      {root_out, rows, "RootOutOfBounds { root_idx: 3, len: 2 }"},
      // A child past the end is also above its parent, which is found first.
      {child_out, rows, "CycleDetected { parent: 1, child: 4 }"},
      {cycle, rows, "CycleDetected { parent: 0, child: 1 }"},
  };
  for (const Case& c : cases) {
    auto r = execute_filter(c.rows, c.wire);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ZuraErrorKind::PlannerError);
    EXPECT_EQ(r.error().to_string(), "planner error: Filter predicate rebuild failed: " + c.text);
  }
}

TEST(Filter, KeepsMatchingRowsInOrder) {
  const std::vector<ResultRow> rows = {row(1, 1, R"({"k":"a"})"), row(2, 2, R"({"k":"b"})"),
                                       row(3, 3, R"({"k":"a"})"), row(4, 4, "junk")};
  auto kept = execute_filter(rows, field_eq("k", "a").to_wire());
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (std::vector<ResultRow>{rows[0], rows[2]}));
  EXPECT_EQ(*execute_filter({}, field_eq("k", "a").to_wire()), std::vector<ResultRow>{});
  // A row that is not JSON is judged on origin and seq alone.
  EXPECT_EQ(*execute_filter(rows, field_eq("origin", "0000000000000004").to_wire()), std::vector<ResultRow>{rows[3]});
  const P p = P::any({field_eq("k", "b"), P::NumericAtLeast{field("seq"), 3}});
  EXPECT_EQ(*execute_filter(rows, P::negate(P::negate(p)).to_wire()), *execute_filter(rows, p.to_wire()));
  EXPECT_EQ(*execute_filter(rows, P::negate(p).to_wire()), (std::vector<ResultRow>{rows[0]}));
}

// The filter builds only the fields its predicate can look at; that must
// never change a verdict against the full view.
TEST(Filter, AgreesWithThePredicateOnTheFullView) {
  RandomRows gen(test_seed());
  for (int round = 0; round < 300; ++round) {
    const std::vector<ResultRow> rows = gen.rows(12);
    const P p = gen.predicate(3);
    std::vector<ResultRow> expected;
    for (const ResultRow& r : rows) {
      const RowView v = synthetic_row_view(r);
      if (p.evaluate(zura::PredicateContext(v.tags, v.metadata))) expected.push_back(r);
    }
    auto got = execute_filter(rows, p.to_wire());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected) << p.debug_string();
  }
}

TEST(Projection, CompactJsonOfTheValueAtThePath) {
  struct Case {
    ResultRow row;
    std::string path;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {row(1, 0, "x"), "origin", "0000000000000001"},
      {row(1, 0, "x"), "seq", "0"},
      {row(1, 0, R"({"a":{"b":"x"}})"), "a.b", "\"x\""},
      {row(1, 0, R"({"a":{"b":[1, 2]}})"), "a.b", "[1,2]"},
      {row(1, 0, R"({"a":{"b":{"z":1,"c":null}}})"), "a.b", R"({"c":null,"z":1})"},
      {row(1, 0, R"({"a":{"b":"q\"\n"}})"), "a.b", R"("q\"\n")"},
      {row(1, 0, R"({"a":{"b":2.50}})"), "a.b", "2.5"},
      {row(1, 0, R"({"a":5})"), "a.b", std::nullopt},
      {row(1, 0, R"({"a":{}})"), "a.b", std::nullopt},
      {row(1, 0, "nope"), "a.b", std::nullopt},
      {row(1, 0, R"({"":1})"), "", "1"},
      {row(1, 0, R"({"a":1})"), "", std::nullopt},
      {row(1, 0, R"({"a":{"":true}})"), "a.", "true"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_string_projection(c.row, c.path), c.want) << text_of(c.row.payload) << " at " << c.path;
  }
}

}  // namespace
}  // namespace zav::ulbrin
