#include <gtest/gtest.h>

#include <random>

#include "base/json_reader.h"
#include "bus/consumer/filter.h"

namespace zav::bus {
namespace {

CompiledFilter compiled(std::string_view text) {
  auto f = Filter::deserialize(text);
  EXPECT_TRUE(f) << text << ": " << f.error().to_string();
  return CompiledFilter::compile(*f);
}

bool matches(std::string_view filter, std::string_view event) {
  return event_matches_filter(event, compiled(filter));
}

TEST(FilterRead, FormsAreTriedInOrder) {
  auto form = [](std::string_view text) { return Filter::deserialize(text).value().form().index(); };
  EXPECT_EQ(form(R"({"$and":[],"$or":[]})"), 0u);
  EXPECT_EQ(form(R"({"$and":"x","$or":[]})"), 1u);
  EXPECT_EQ(form(R"({"$not":{"$and":[]},"path":"a","value":1})"), 2u);
  EXPECT_EQ(form(R"({"$eq":["kind","error"]})"), 3u);
  EXPECT_EQ(form(R"({"$and":5,"path":"a","value":1})"), 4u);
  EXPECT_EQ(form(R"({"$and":[],"$and":[],"path":"a","value":1})"), 4u) << "a repeated key fails its form only";
  EXPECT_EQ(form(R"({"$eq":{"path":"k","value":1,"x":2}})"), 3u);
}

TEST(FilterRead, Refusals) {
  const std::string no_variant(kFilterNoVariant);
  struct Row {
    const char* text;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"[]", no_variant},
      {"null", no_variant},
      {"\"x\"", no_variant},
      {"{}", no_variant},
      {R"({"$eq":["kind"]})", no_variant},
      {R"({"$eq":["kind","error",1]})", no_variant},
      {R"({"$eq":{"path":"kind"}})", no_variant},
      {R"({"$eq":{"path":"a","path":"b","value":1}})", no_variant},
      {R"({"$and":[],"$and":[]})", no_variant},
      {R"({"$and":[{"path":1,"value":2}]})", no_variant},
      {R"({"path":"a","value":1,"value":2})", no_variant},
      {R"({"$not":5})", no_variant},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"path":"a","value":1} x)", "trailing characters at line 1 column 24"},
      {"{} x", no_variant},
      {R"({"path":"a",})", "trailing comma at line 1 column 13"},
  };
  for (const auto& row : rows) {
    auto f = Filter::deserialize(row.text);
    ASSERT_FALSE(f) << row.text;
    EXPECT_EQ(f.error().to_string(), row.error) << row.text;
  }
}

TEST(FilterRead, NestingLimit) {
  auto nested = [](int depth) {
    // depth - 1 arrays around an object at the bottom of "value".
    std::string s = R"({"path":"a","value":)";
    for (int i = 0; i < depth - 2; ++i) s += "[";
    s += "{}";
    for (int i = 0; i < depth - 2; ++i) s += "]";
    return s + "}";
  };
  EXPECT_TRUE(Filter::deserialize(nested(127)));
  auto deep = Filter::deserialize(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().to_string().starts_with("recursion limit exceeded at line 1 column "))
      << deep.error().to_string();
}

TEST(FilterMatch, Table) {
  struct Row {
    const char* filter;
    const char* event;
    bool want;
  };
  const Row rows[] = {
      {R"({"path":"kind","value":"error"})", R"({"kind":"error"})", true},
      {R"({"$eq":{"path":"kind","value":"error"}})", R"({"kind":"error"})", true},
      {R"({"$eq":["kind","error"]})", R"({"kind":"error"})", true},
      {R"({"$eq":["kind","error"]})", R"({"kind":"warn"})", false},
      {R"({"path":"kind","value":null})", R"({"kind":null})", true},
      {R"({"path":"kind","value":null})", R"({})", false},
      {R"({"$and":[]})", R"({})", false},
      {R"({"$or":[]})", R"({})", false},
      {R"({"$not":{"$and":[]}})", R"(42)", true},
      {R"({"$not":{"path":"user.id","value":1}})", R"({})", true},
      {R"({"$not":{"path":"user.id","value":1}})", R"({"user":3})", true},
      {R"({"$not":{"path":"user.id","value":1}})", R"({"user":{"id":1.0}})", true},
      {R"({"$not":{"path":"user.id","value":1}})", R"({"user":{"id":1}})", false},
      {R"({"path":"n","value":1})", R"({"n":1.0})", false},
      {R"({"path":"n","value":1})", R"({"n":1})", true},
      {R"({"path":"n","value":0})", R"({"n":-0})", false},
      {R"({"path":"n","value":-0})", R"({"n":-0})", true},
      {R"({"path":"n","value":0.0})", R"({"n":-0})", true},
      {R"({"path":"n","value":-3})", R"({"n":-3})", true},
      {R"({"path":"n","value":18446744073709551616})", R"({"n":18446744073709551616})", true},
      {R"({"path":"","value":{"a":1}})", R"({"a":1})", true},
      {R"({"path":"","value":{"a":1}})", R"({"a":1,"b":2})", false},
      {R"({"path":"","value":{"a":1,"b":[2]}})", R"({"b":[2],"a":1})", true},
      {R"({"path":"","value":{"a":1,"a":2}})", R"({"a":2})", true},
      {R"({"path":"items.0.name","value":"x"})", R"({"items":[{"name":"x"}]})", true},
      {R"({"path":"items.0.name","value":"x"})", R"({"items":{"0":{"name":"x"}}})", true},
      {R"({"path":"items.+0.name","value":"x"})", R"({"items":[{"name":"x"}]})", true},
      {R"({"path":"items.00.name","value":"x"})", R"({"items":[{"name":"x"}]})", true},
      {R"({"path":"items.-1","value":"x"})", R"({"items":["x"]})", false},
      {R"({"path":"items.1","value":"x"})", R"({"items":["x"]})", false},
      {R"({"path":"a..b","value":1})", R"({"a":{"":{"b":1}}})", true},
      {R"({"path":"a.b","value":1})", R"({"a.b":1})", false},
      {R"({"path":"s","value":"é"})", R"({"s":"\u00e9"})", true},
      {R"({"$or":[{"path":"a","value":1},{"path":"b","value":2}]})", R"({"b":2})", true},
      {R"({"$and":[{"path":"a","value":1},{"path":"b","value":2}]})", R"({"a":1})", false},
      {R"({"path":"a","value":1})", "not json", false},
      {R"({"$not":{"path":"a","value":1}})", "not json", false},
      {R"({"path":"a","value":1})", R"( {"a":1} )", true},
      {R"({"path":"a","value":1})", R"({"a":1} x)", false},
  };
  for (const auto& r : rows) EXPECT_EQ(matches(r.filter, r.event), r.want) << r.filter << " on " << r.event;
}

TEST(FilterMatch, SegmentsAndPaths) {
  struct Row {
    const char* piece;
    std::optional<uint64_t> index;
  };
  const Row rows[] = {{"7", 7},       {"007", 7},   {"+7", 7},   {"18446744073709551615", UINT64_MAX},
                      {"18446744073709551616", {}}, {"-1", {}},  {"", {}},
                      {"+", {}},      {"-", {}},    {"1.0", {}}, {" 1", {}},
                      {"0x1", {}},    {"++1", {}}};
  for (const auto& r : rows) {
    auto s = CompiledSegment::from_str(r.piece);
    EXPECT_EQ(s.key, r.piece);
    EXPECT_EQ(s.index, r.index) << r.piece;
  }
  EXPECT_TRUE(compile_path("").empty());
  auto p = compile_path(".a.");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].key, "");
  EXPECT_EQ(p[1].key, "a");
  EXPECT_EQ(p[2].key, "");
}

TEST(FilterMatch, HostileEventsNeitherCrashNorMatch) {
  auto f = compiled(R"({"$not":{"path":"a","value":1}})");
  std::string deep(100000, '[');
  EXPECT_FALSE(event_matches_filter(deep, f));
  std::string deep_closed = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(event_matches_filter(deep_closed, f));
  std::string ok_depth = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(event_matches_filter(ok_depth, f));

  std::mt19937_64 rng(7);
  SCOPED_TRACE("seed 7");
  const std::string base = R"({"a":[1,{"b":"c\u00e9"}],"n":-1.5e3,"t":true,"z":null})";
  for (int i = 0; i < 20000; ++i) {
    std::string e = base;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits; ++k) {
      size_t at = rng() % e.size();
      if (rng() % 2) e[at] = static_cast<char>(rng() % 256); else e.insert(at, 1, "{}[]\",:\\"[rng() % 8]);
    }
    (void)event_matches_filter(e, f);
    (void)Filter::deserialize(e);
  }
}

TEST(FilterRead, ReadsAsAMemberOfALargerDocument) {
  base::json::Reader r(R"({"limit":3,"filter":{"path":"a","value":1}})");
  ASSERT_TRUE(r.begin_object("a map"));
  std::string key;
  std::optional<Filter> found;
  while (r.next_key(key).value()) {
    ASSERT_TRUE(r.colon());
    if (key == "filter") {
      auto f = Filter::read(r);
      ASSERT_TRUE(f);
      found = std::move(*f);
    } else {
      ASSERT_TRUE(r.skip_value());
    }
  }
  ASSERT_TRUE(found);
  EXPECT_TRUE(event_matches_filter(R"({"a":1})", CompiledFilter::compile(*found)));
}

}  // namespace
}  // namespace zav::bus
