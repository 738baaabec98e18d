#include <gtest/gtest.h>

#include <limits>

#include "test_util.h"
#include "zura/capability/predicate.h"
#include "zura/capability/predicate_context.h"
#include "zura/capability/predicate_trace.h"

namespace zav::zura {
namespace {

using P = Predicate;
using test::set_of;
constexpr auto H = TaxonomyAxis::Hardware;
constexpr auto S = TaxonomyAxis::Software;
constexpr auto B = TaxonomyAxis::Brimholt;

TEST(ClauseLabel, Templates) {
  const TagKey k{H, "gpu.vram_gb"};
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<P, std::string_view> cases[] = {
      {P::Exists{{B, "x"}}, "Exists(brimholt.x)"},
      {P::Equals{{S, "os"}, "a\"b c"}, "Equals(software.os=a\"b c)"},
      {P::NumericAtLeast{k, 16.0}, "NumericAtLeast(hardware.gpu.vram_gb >= 16)"},
      {P::NumericAtLeast{k, 0.1}, "NumericAtLeast(hardware.gpu.vram_gb >= 0.1)"},
      {P::NumericAtMost{k, 1e21}, "NumericAtMost(hardware.gpu.vram_gb <= 1000000000000000000000)"},
      {P::NumericAtMost{k, 1e-7}, "NumericAtMost(hardware.gpu.vram_gb <= 0.0000001)"},
      {P::NumericInRange{k, -0.0, inf}, "NumericInRange(hardware.gpu.vram_gb in [-0, inf])"},
      {P::NumericInRange{k, -inf, std::numeric_limits<double>::quiet_NaN()},
       "NumericInRange(hardware.gpu.vram_gb in [-inf, NaN])"},
      {P::SemverAtLeast{{S, "cuda"}, "12.1"}, "SemverAtLeast(software.cuda >= 12.1)"},
      {P::SemverAtMost{{S, "cuda"}, "v2"}, "SemverAtMost(software.cuda <= v2)"},
      {P::SemverCompatible{{S, "cuda"}, "1.2.0"}, "SemverCompatible(software.cuda ~= 1.2.0)"},
      {P::StringPrefix{{S, "m"}, "a\"b\\\t\r\n"}, "StringPrefix(software.m starts with \"a\\\"b\\\\\\t\\r\\n\")"},
      {P::StringMatches{{S, "m"}, std::string("x\0y\x07" "e\xcc\x81", 7)},
       "StringMatches(software.m contains \"x\\0y\\u{7}e\\u{301}\")"},
      {P::MetadataExists{"busy key"}, "MetadataExists(busy key)"},
      {P::MetadataEquals{"k", "v=1"}, "MetadataEquals(k=v=1)"},
      {P::MetadataMatches{"k", "\xc3\xa9"}, "MetadataMatches(k contains \"\xc3\xa9\")"},
      {P::MetadataNumericAtLeast{"load", 2.5}, "MetadataNumericAtLeast(load >= 2.5)"},
      {P::all({P::Exists{k}, P::Exists{k}}), "And(2 clauses)"},
      {P::any({}), "Or(0 clauses)"},
      {P::negate(P::any({})), "Not"},
  };
  for (const auto& [p, label] : cases) EXPECT_EQ(clause_label(p), label);
}

TEST(TracedEvaluation, Shapes) {
  auto s = set_of({"hardware.gpu", "software.m=llama"}, {{"k", "v"}});
  PredicateContext ctx(s);

  auto [t_and, and_trace] = P::all({}).evaluate_with_trace(ctx);
  EXPECT_EQ(and_trace, ClauseTrace("And(0 clauses)", true));
  auto [t_or, or_trace] = P::any({}).evaluate_with_trace(ctx);
  EXPECT_EQ(or_trace, ClauseTrace("Or(0 clauses)", false));

  // The cheaper Exists runs first and decides; StringMatches gets no trace.
  P p = P::all({P::StringMatches{{S, "m"}, "ll"}, P::Exists{{H, "tpu"}}});
  auto [r, trace] = p.evaluate_with_trace(ctx);
  EXPECT_FALSE(r);
  EXPECT_EQ(trace, ClauseTrace("And(2 clauses)", false, {ClauseTrace("Exists(hardware.tpu)", false)}));

  auto [nn, nn_trace] = P::negate(P::negate(P::Exists{{H, "gpu"}})).evaluate_with_trace(ctx);
  EXPECT_TRUE(nn);
  EXPECT_EQ(nn_trace,
            ClauseTrace("Not", true, {ClauseTrace("Not", false, {ClauseTrace("Exists(hardware.gpu)", true)})}));

  // Equal costs keep their order; every evaluated operand is kept.
  P q = P::any({P::Exists{{H, "a"}}, P::MetadataEquals{"k", "x"}, P::Exists{{H, "gpu"}}, P::Exists{{H, "z"}}});
  auto [qr, qt] = q.evaluate_with_trace(ctx);
  EXPECT_TRUE(qr);
  ASSERT_EQ(qt.children.size(), 3u);
  EXPECT_EQ(qt.children[0].label, "MetadataEquals(k=x)");
  EXPECT_EQ(qt.children[1].label, "Exists(hardware.a)");
  EXPECT_EQ(qt.children[2].label, "Exists(hardware.gpu)");
}

TEST(DebugReport, AccumulatesPreOrderByLabel) {
  PredicateDebugReport empty;
  EXPECT_EQ(empty.total_candidates, 0u);
  EXPECT_EQ(empty.matched, 0u);
  EXPECT_TRUE(empty.clause_stats.empty());

  P p = P::all({P::Exists{{H, "gpu"}}, P::negate(P::Exists{{H, "tpu"}}), P::Exists{{H, "gpu"}}});
  std::vector<CapabilitySet> candidates = {set_of({"hardware.gpu"}), set_of({"hardware.gpu", "hardware.tpu"}),
                                           set_of({})};
  PredicateDebugReport report;
  for (const auto& c : candidates) report.add_candidate(p, PredicateContext(c));
  EXPECT_EQ(report.total_candidates, 3u);
  EXPECT_EQ(report.matched, 1u);
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> got;
  for (const auto& [label, st] : report.clause_stats) {
    EXPECT_EQ(label, st.label);
    got.emplace_back(label, st.evaluated, st.matched);
  }
  // In order gpu, Not(tpu), gpu: candidate 1 evaluates all three; on 2 the
  // Not fails and stops the And; on 3 the first gpu does.
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, uint64_t, uint64_t>>{
                     {"And(3 clauses)", 3, 1},
                     {"Exists(hardware.gpu)", 4, 3},
                     {"Exists(hardware.tpu)", 2, 1},
                     {"Not", 2, 1},
                 }));
}

}  // namespace
}  // namespace zav::zura
