// The predicate and validation exports through the C interface, with the
// exact bytes of every JSON they hand out.
#include <gtest/gtest.h>

#include <string>

#include "zav/zav.h"

namespace zav::ffi {
namespace {

// An And of "metadata region equals eu" and "software.os exists".
const std::string kAnd =
    R"j({"nodes":[{"kind":"metadata_equals","key":"region","value":"eu"},)j"
    R"j({"kind":"exists","key":{"axis":"software","key":"os"}},{"kind":"and","children":[0,1]}],"root_idx":2})j";

std::string take(char* s, size_t len) {
  std::string out(s, len);
  zav_free_string(s);
  return out;
}

TEST(PredicateExports, EvaluateAndTrace) {
  EXPECT_EQ(zav_predicate_evaluate(kAnd.c_str(), R"j(["software.os=linux"])j", R"j({"region":"us","region":"eu"})j"), 1);
  EXPECT_EQ(zav_predicate_evaluate(kAnd.c_str(), R"j(["software.os"])j", R"j({"region":"us"})j"), 0);
  EXPECT_EQ(zav_predicate_evaluate(kAnd.c_str(), R"j([""])j", "{}"), -3);
  EXPECT_EQ(zav_predicate_evaluate(kAnd.c_str(), R"j(["a","a"])j", "{}"), 0);
  EXPECT_EQ(zav_predicate_evaluate(kAnd.c_str(), "[]", R"j({"region":1})j"), -3);
  EXPECT_EQ(zav_predicate_evaluate("not json", "[]", "{\xff}"), -2) << "every text is checked before any is read";
  EXPECT_EQ(zav_predicate_evaluate(nullptr, "[]", "{}"), -1);
  for (const char* bad : {R"j({"nodes":[],"root_idx":0})j",
                          R"j({"nodes":[{"kind":"metadata_exists","key":"k"}],"root_idx":1})j",
                          R"j({"nodes":[{"kind":"and","children":[0]}],"root_idx":0})j",
                          R"j({"nodes":[{"kind":"metadata_exists","key":"k"},{"kind":"and","children":[0,0]}],"root_idx":1})j"})
    EXPECT_EQ(zav_predicate_evaluate(bad, "[]", "{}"), -3) << bad;

  int holds = 7;
  char* trace = nullptr;
  size_t len = 0;
  ASSERT_EQ(zav_predicate_evaluate_with_trace(kAnd.c_str(), R"j(["software.os"])j", R"j({"region":"eu"})j", &holds,
                                              &trace, &len),
            0);
  EXPECT_EQ(holds, 1);
  EXPECT_EQ(take(trace, len),
            R"j({"children":[{"children":[],"label":"MetadataEquals(region=eu)","result":true},)j"
            R"j({"children":[],"label":"Exists(software.os)","result":true}],"label":"And(2 clauses)","result":true})j");
  holds = 7;
  EXPECT_EQ(zav_predicate_evaluate_with_trace(kAnd.c_str(), "[]", "{}", &holds, &trace, nullptr), -1);
  EXPECT_EQ(holds, 7);
}

TEST(PredicateExports, WhereHeaderIsThePostOrderWithinItsBound) {
  // Listed out of order, with a node the root does not reach.
  const char* scrambled =
      R"j({"nodes":[{"kind":"metadata_exists","key":"b"},{"kind":"metadata_exists","key":"unused"},)j"
      R"j({"kind":"metadata_exists","key":"a"},{"kind":"or","children":[2,0]}],"root_idx":3})j";
  char *name = nullptr, *value = nullptr;
  size_t name_len = 0, value_len = 0;
  ASSERT_EQ(zav_predicate_to_where_header(scrambled, &name, &name_len, &value, &value_len), 0);
  EXPECT_EQ(take(name, name_len), "zav-where");
  EXPECT_EQ(take(value, value_len),
            R"j({"nodes":[{"kind":"metadata_exists","key":"a"},{"kind":"metadata_exists","key":"b"},)j"
            R"j({"kind":"or","children":[0,1]}],"root_idx":2})j");

  // One metadata key padded so the value is exactly 4096 bytes, then 4097.
  const std::string head = R"j({"nodes":[{"kind":"metadata_exists","key":")j";
  const std::string tail = R"j("}],"root_idx":0})j";
  std::string exact = head + std::string(4096 - head.size() - tail.size(), 'k') + tail;
  ASSERT_EQ(exact.size(), 4096u);
  ASSERT_EQ(zav_predicate_to_where_header(exact.c_str(), &name, &name_len, &value, &value_len), 0);
  EXPECT_EQ(value_len, 4096u);
  zav_free_string(name);
  zav_free_string(value);
  std::string over = head + std::string(4097 - head.size() - tail.size(), 'k') + tail;
  name = nullptr;
  EXPECT_EQ(zav_predicate_to_where_header(over.c_str(), &name, &name_len, &value, &value_len), -3);
  EXPECT_EQ(name, nullptr);
}

// A chain of Not nodes, each naming the one before it.
std::string not_chain(size_t depth) {
  std::string s = R"j({"nodes":[{"kind":"metadata_exists","key":"k"})j";
  for (size_t i = 1; i < depth; ++i) s += R"j(,{"kind":"not","child":)j" + std::to_string(i - 1) + "}";
  return s + R"j(],"root_idx":)j" + std::to_string(depth - 1) + "}";
}

TEST(PredicateExports, DeepPredicatesAreBoundedAndTheirTracesRedactUpToSixtyThreeLevels) {
  EXPECT_EQ(zav_predicate_evaluate(not_chain(10000).c_str(), "[]", "{}"), -3);
  for (size_t depth : {size_t{63}, size_t{64}}) {
    int holds = 0;
    char* trace = nullptr;
    size_t len = 0;
    ASSERT_EQ(zav_predicate_evaluate_with_trace(not_chain(depth).c_str(), "[]", R"j({"k":"v"})j", &holds, &trace,
                                                &len),
              0);
    std::string t = take(trace, len);
    char* out = nullptr;
    size_t out_len = 0;
    int32_t rc = zav_predicate_redact_trace_metadata_keys(t.c_str(), R"j(["k"])j", &out, &out_len);
    if (depth == 63) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(take(out, out_len), t);
    } else {
      EXPECT_EQ(rc, -3);
    }
  }
}

TEST(PredicateExports, DebugReport) {
  char* report = nullptr;
  size_t len = 0;
  ASSERT_EQ(zav_predicate_aggregate_debug_report(
                kAnd.c_str(),
                R"j([{"tags":["software.os"],"metadata":{"region":"eu"},"extra":1},{"tags":[],"metadata":{}}])j",
                &report, &len),
            0);
  EXPECT_EQ(take(report, len),
            R"j({"clause_stats":[{"evaluated":2,"label":"And(2 clauses)","matched":1},)j"
            R"j({"evaluated":1,"label":"Exists(software.os)","matched":1},)j"
            R"j({"evaluated":2,"label":"MetadataEquals(region=eu)","matched":1}],"matched":1,"total_candidates":2})j");
  ASSERT_EQ(zav_predicate_aggregate_debug_report(kAnd.c_str(), "[]", &report, &len), 0);
  EXPECT_EQ(take(report, len), R"j({"clause_stats":[],"matched":0,"total_candidates":0})j");
  for (const char* bad : {R"j([{"tags":[]}])j", R"j([{"tags":[],"metadata":{},"tags":[]}])j",
                          R"j([{"tags":[""],"metadata":{}}])j", R"j({})j"})
    EXPECT_EQ(zav_predicate_aggregate_debug_report(kAnd.c_str(), bad, &report, &len), -3) << bad;
}

TEST(PredicateExports, RedactionTable) {
  struct Case {
    const char* report;
    const char* keys;
    int32_t rc;
    const char* out;
  };
  const Case cases[] = {
      {R"j({"clause_stats":[{"label":"b","evaluated":2.0,"matched":-1,"x":1},{"label":"a","evaluated":1}],"y":2})j",
       "[]", 0, R"j({"clause_stats":[{"evaluated":1,"label":"a","matched":0},{"evaluated":0,"label":"b","matched":0}],"matched":0,"total_candidates":0})j"},
      {R"j({"clause_stats":[{"label":"MetadataEquals(region=eu)","evaluated":1,"matched":1},)j"
       R"j({"label":"MetadataEquals(region=us)","evaluated":2,"matched":0}],"matched":1,"total_candidates":3})j",
       R"j(["region"])j", 0,
       R"j({"clause_stats":[{"evaluated":3,"label":"MetadataEquals(region=<redacted>)","matched":1}],"matched":1,"total_candidates":3})j"},
      {R"j({"clause_stats":[{"label":"MetadataEquals(a=b=c)"},{"label":"MetadataMatches(t contains \"x\")"},)j"
       R"j({"label":"MetadataMatches(t contains \"x)"},{"label":"MetadataNumericAtLeast(gpu_mem >= 8)"},)j"
       R"j({"label":"MetadataExists(t)"},{"label":"Equals(t=1)"}]})j",
       R"j(["a=b","t","gpu"])j", 0,
       R"j({"clause_stats":[{"evaluated":0,"label":"Equals(t=1)","matched":0},)j"
       R"j({"evaluated":0,"label":"MetadataEquals(a=b=<redacted>)","matched":0},)j"
       R"j({"evaluated":0,"label":"MetadataExists(t)","matched":0},)j"
       R"j({"evaluated":0,"label":"MetadataMatches(t contains \"<redacted>\")","matched":0},)j"
       R"j({"evaluated":0,"label":"MetadataMatches(t contains \"x)","matched":0},)j"
       R"j({"evaluated":0,"label":"MetadataNumericAtLeast(gpu_mem >= 8)","matched":0}],"matched":0,"total_candidates":0})j"},
      {"[]", "[]", -3, nullptr},
      {"{}", "[]", -3, nullptr},
      {R"j({"clause_stats":[5]})j", "[]", -3, nullptr},
      {R"j({"clause_stats":[]})j", "{}", -3, nullptr},
      {R"j({"clause_stats":[]})j", "[1]", -3, nullptr},
      {"\xff", "[]", -2, nullptr},
  };
  for (const auto& c : cases) {
    char* out = nullptr;
    size_t len = 0;
    ASSERT_EQ(zav_predicate_redact_metadata_keys(c.report, c.keys, &out, &len), c.rc) << c.report;
    if (c.out != nullptr) {
      EXPECT_EQ(take(out, len), c.out) << c.report;
    }
  }
  char* out = nullptr;
  size_t len = 0;
  ASSERT_EQ(zav_predicate_redact_trace_metadata_keys(
                R"j({"label":"MetadataEquals(k=v)","result":"odd","children":[7,{"result":false}],"z":1})j",
                R"j(["k"])j", &out, &len),
            0);
  EXPECT_EQ(take(out, len),
            R"j({"children":[{"children":[],"label":"","result":null},{"children":[],"label":"","result":false}],)j"
            R"j("label":"MetadataEquals(k=<redacted>)","result":"odd"})j");
  ASSERT_EQ(zav_predicate_redact_trace_metadata_keys("3", "[]", &out, &len), 0);
  EXPECT_EQ(take(out, len), R"j({"children":[],"label":"","result":null})j");
}

TEST(ValidateCapabilities, CanonicalOrderAndCodes) {
  char* out = nullptr;
  size_t len = 0;
  ASSERT_EQ(zav_validate_capabilities("{}", &out, &len), 0);
  EXPECT_EQ(take(out, len), R"j({"errors":[],"warnings":[]})j");
  const char* a = R"j({"tags":["hardware.gpu=1","legacy","nosuchaxis.x","hardware.gpu=1"],"metadata":{}})j";
  const char* b = R"j({"tags":["nosuchaxis.x","hardware.gpu=1","legacy"],"other":3})j";
  ASSERT_EQ(zav_validate_capabilities(a, &out, &len), 0);
  std::string first = take(out, len);
  ASSERT_EQ(zav_validate_capabilities(b, &out, &len), 0);
  EXPECT_EQ(take(out, len), first);
  EXPECT_EQ(first,
            R"j({"errors":[{"actual":"1","axis":"hardware","expected":"presence","key":"gpu","kind":"type_mismatch"}],)j"
            R"j("warnings":[{"kind":"legacy_tag","tag":"legacy"},{"kind":"legacy_tag","tag":"nosuchaxis.x"}]})j");
  for (const char* bad : {R"j({"tags":[""]})j", R"j({"tags":"x"})j", R"j({"tags":[],"tags":[]})j", "{} x"})
    EXPECT_EQ(zav_validate_capabilities(bad, &out, &len), -3) << bad;
  EXPECT_EQ(zav_validate_capabilities("\xff", &out, &len), -2);
  EXPECT_EQ(zav_validate_capabilities("{}", &out, nullptr), -1);
}

}  // namespace
}  // namespace zav::ffi
