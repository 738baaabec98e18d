#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_util.h"
#include "zura/capability/predicate.h"
#include "zura/capability/predicate_context.h"
#include "zura/capability/predicate_trace.h"
#include "zura/capability/required_capability.h"
#include "zura/capability/value_parse.h"

namespace zav::zura {
namespace {

using P = Predicate;
using test::set_of;
using test::tag;
constexpr auto H = TaxonomyAxis::Hardware;
constexpr auto S = TaxonomyAxis::Software;
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ValueParse, FloatGrammar) {
  struct Case {
    std::string_view text;
    std::optional<double> want;  // NaN checked apart
  };
  const Case cases[] = {
      {"24", 24},       {"+24", 24},     {"-24", -24},    {"1e2", 100},   {"1E+2", 100},
      {"2.5e-1", 0.25}, {".5", 0.5},     {"5.", 5},       {"-.5", -0.5},  {"5.e1", 50},
      {"0", 0},         {"inf", kInf},   {"-INF", -kInf}, {"Infinity", kInf}, {"+infinity", kInf},
      {"1e400", kInf},  {"-1e400", -kInf}, {"1e-400", 0}, {"4.9e-324", 4.9e-324},
      {"", std::nullopt}, {".", std::nullopt}, {"+", std::nullopt}, {"e5", std::nullopt},
      {"1e", std::nullopt}, {"1e+", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"1,000", std::nullopt}, {"0x10", std::nullopt}, {"24GB", std::nullopt}, {"infinit", std::nullopt},
      {"nan(1)", std::nullopt}, {"++1", std::nullopt}, {"1.2.3", std::nullopt}, {"in f", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_capability_float(c.text);
    ASSERT_EQ(v.has_value(), c.want.has_value());
    if (v) {
      EXPECT_EQ(*v, *c.want);
    }
  }
  for (auto t : {"nan", "NaN", "-nan", "+NAN"}) {
    auto v = parse_capability_float(t);
    ASSERT_TRUE(v) << t;
    EXPECT_TRUE(std::isnan(*v));
  }
  EXPECT_TRUE(std::signbit(*parse_capability_float("-0.0")));
}

TEST(ValueParse, SemverTable) {
  using T = SemverTriple;
  struct Case {
    std::string_view text;
    std::optional<T> want;
  };
  const Case cases[] = {
      {"1.2.3", T{1, 2, 3}},      {"2", T{2, 0, 0}},        {"2.1", T{2, 1, 0}},
      {"1.2.3-rc1", T{1, 2, 3}},  {"1.2.3+build.5", T{1, 2, 3}}, {"1.2-rc.1.2", T{1, 2, 0}},
      {" 1 . 2 .3 ", T{1, 2, 3}}, {"1.\xc2\xa0" "2", T{1, 2, 0}},
      {"18446744073709551615", T{UINT64_MAX, 0, 0}},
      {"18446744073709551616", std::nullopt}, {"1.2.3.4", std::nullopt}, {"1.2.", std::nullopt},
      {"1..3", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt},
      {"v1.2", std::nullopt}, {"1.x", std::nullopt}, {"1. ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text), c.want) << c.text;
}

TEST(Predicate, StaticCosts) {
  TagKey k{H, "gpu"};
  EXPECT_EQ(P(P::Exists{k}).static_cost(), 20u);
  EXPECT_EQ(P(P::MetadataEquals{"a", "b"}).static_cost(), 11u);
  EXPECT_EQ(P::all({}).static_cost(), 0u);
  EXPECT_EQ(P::negate(P::any({P::Exists{k}, P::SemverAtLeast{k, "1"}})).static_cost(), 80u);
  const uint32_t costs[] = {20, 21, 30, 30, 30, 60, 60, 60, 40, 50, 10, 11, 45, 25};
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(P::leaf_cost(static_cast<P::Kind>(i)), costs[i]);
}

struct LeafCase {
  const char* name;
  P pred;
  std::vector<std::string_view> tags;
  bool want;
};

TEST(Predicate, LeafTable) {
  TagKey gpu{H, "gpu"}, vram{H, "gpu.vram_gb"}, mem{H, "mem"}, cuda{S, "cuda"}, model{S, "model"};
  const std::vector<LeafCase> cases = {
      {"exists bare", P::Exists{gpu}, {"hardware.gpu"}, true},
      {"exists valued", P::Exists{gpu}, {"hardware.gpu=nvidia"}, true},
      {"exists other axis", P::Exists{gpu}, {"software.gpu"}, false},
      {"exists reserved/opaque", P::Exists{gpu}, {"gpu", "scope:hardware.gpu"}, false},
      {"equals colon", P::Equals{gpu, "x"}, {"hardware.gpu:x"}, true},
      {"equals needs value", P::Equals{gpu, ""}, {"hardware.gpu"}, false},
      {"equals empty value", P::Equals{gpu, ""}, {"hardware.gpu="}, true},
      {"at least equal", P::NumericAtLeast{vram, 24.0}, {"hardware.gpu.vram_gb=24"}, true},
      {"in range inclusive", P::NumericInRange{vram, 16.0, 24.0}, {"hardware.gpu.vram_gb=24"}, true},
      {"in range below", P::NumericInRange{vram, 16.0, 24.0}, {"hardware.gpu.vram_gb=15.9"}, false},
      {"units refused", P::NumericAtLeast{vram, 1.0}, {"hardware.gpu.vram_gb=24GB"}, false},
      {"leading space refused", P::NumericAtLeast{vram, 1.0}, {"hardware.gpu.vram_gb= 24"}, false},
      {"nan value", P::NumericAtMost{vram, kInf}, {"hardware.gpu.vram_gb=nan"}, false},
      {"nan threshold", P::NumericAtLeast{vram, kNaN}, {"hardware.gpu.vram_gb=1"}, false},
      {"exponent", P::NumericAtLeast{vram, 100.0}, {"hardware.gpu.vram_gb=1e2"}, true},
      {"at most", P::NumericAtMost{vram, 8.0}, {"hardware.gpu.vram_gb=-inf"}, true},
      {"bad candidate passed over", P::NumericAtLeast{mem, 32.0}, {"hardware.mem=abc", "hardware.mem=64"}, true},
      {"bare tag has no value", P::NumericAtLeast{mem, -kInf}, {"hardware.mem"}, false},
      {"compatible 1.2.0/1.9.9", P::SemverCompatible{cuda, "1.2.0"}, {"software.cuda=1.9.9"}, true},
      {"compatible pre-release", P::SemverCompatible{cuda, "1.2.0"}, {"software.cuda=1.3.0-beta"}, true},
      {"compatible major", P::SemverCompatible{cuda, "1.2.0"}, {"software.cuda=2.0.0"}, false},
      {"compatible older", P::SemverCompatible{cuda, "1.2.0"}, {"software.cuda=1.1.9"}, false},
      {"compatible 0.2.3/0.2.5", P::SemverCompatible{cuda, "0.2.3"}, {"software.cuda=0.2.5"}, true},
      {"compatible 0.2.3/0.3.0", P::SemverCompatible{cuda, "0.2.3"}, {"software.cuda=0.3.0"}, false},
      {"compatible 0.0.3 exact", P::SemverCompatible{cuda, "0.0.3"}, {"software.cuda=0.0.3"}, true},
      {"compatible 0.0.3/0.0.4", P::SemverCompatible{cuda, "0.0.3"}, {"software.cuda=0.0.4"}, false},
      {"at least", P::SemverAtLeast{cuda, "12.1"}, {"software.cuda=12.1.0"}, true},
      {"at least invalid required", P::SemverAtLeast{cuda, "v1"}, {"software.cuda=99"}, false},
      {"four parts never satisfy", P::SemverAtMost{cuda, "9"}, {"software.cuda=1.2.3.4"}, false},
      {"at most", P::SemverAtMost{cuda, "1.2"}, {"software.cuda=1.2.0"}, true},
      {"prefix", P::StringPrefix{model, "meta"}, {"software.model=meta-llama"}, true},
      {"empty prefix", P::StringPrefix{model, ""}, {"software.model="}, true},
      {"matches", P::StringMatches{model, "llama"}, {"software.model=meta-llama-3"}, true},
      {"matches case", P::StringMatches{model, "llama"}, {"software.model=LLAMA"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Tag> tags;
    for (auto t : c.tags) tags.push_back(tag(t));
    Metadata md;
    PredicateContext ctx(tags, md);
    EXPECT_EQ(c.pred.evaluate_leaf(ctx), c.want);
    EXPECT_EQ(c.pred.evaluate(ctx), c.want);
  }
}

TEST(Predicate, MetadataLeaves) {
  auto s = set_of({}, {{"busy", ""}, {"load", "0.75"}, {"name", "meta-llama"}, {"bad", "x"}});
  PredicateContext ctx(s);
  EXPECT_TRUE(P(P::MetadataExists{"busy"}).evaluate(ctx));
  EXPECT_FALSE(P(P::MetadataExists{"idle"}).evaluate(ctx));
  EXPECT_TRUE(P(P::MetadataEquals{"busy", ""}).evaluate(ctx));
  EXPECT_FALSE(P(P::MetadataEquals{"name", "meta"}).evaluate(ctx));
  EXPECT_TRUE(P(P::MetadataMatches{"name", "llama"}).evaluate(ctx));
  EXPECT_TRUE(P(P::MetadataNumericAtLeast{"load", 0.5}).evaluate(ctx));
  EXPECT_FALSE(P(P::MetadataNumericAtLeast{"bad", -kInf}).evaluate(ctx));
  EXPECT_FALSE(P(P::MetadataNumericAtLeast{"missing", -kInf}).evaluate(ctx));
}

TEST(Predicate, CompositesAndShortCircuitOrder) {
  auto s = set_of({"hardware.gpu"}, {{"k", "v"}});
  PredicateContext ctx(s);
  P leaf = P::Exists{{H, "gpu"}};
  EXPECT_TRUE(P::all({}).evaluate(ctx));
  EXPECT_FALSE(P::any({}).evaluate(ctx));
  EXPECT_FALSE(P::negate(P::all({})).evaluate(ctx));
  EXPECT_EQ(P::negate(P::negate(leaf)).evaluate(ctx), leaf.evaluate(ctx));
  EXPECT_TRUE(P::Predicate::eval_in_cost_order({}, ctx, false));
  EXPECT_FALSE(P::Predicate::eval_in_cost_order({}, ctx, true));

  // Or([MetadataEquals, Exists]): the cheaper metadata clause decides alone.
  P any = P::any({P::Exists{{H, "gpu"}}, P::MetadataEquals{"k", "v"}});
  auto [r, trace] = any.evaluate_with_trace(ctx);
  EXPECT_TRUE(r);
  ASSERT_EQ(trace.children.size(), 1u);
  EXPECT_EQ(trace.children[0].label, "MetadataEquals(k=v)");
  // Equal costs go in list order.
  P two = P::all({P::Exists{{H, "a"}}, P::Exists{{H, "gpu"}}});
  auto [r2, t2] = two.evaluate_with_trace(ctx);
  EXPECT_FALSE(r2);
  ASSERT_EQ(t2.children.size(), 1u);
  EXPECT_EQ(t2.children[0].label, "Exists(hardware.a)");
}

TEST(RequiredCapability, Forms) {
  auto s = set_of({"hardware.gpu=x", "software.os", "devices.cam:front"});
  PredicateContext ctx(s);
  EXPECT_TRUE((RequiredCapability{tag("hardware.gpu:x")}).evaluate(ctx));
  EXPECT_FALSE((RequiredCapability{tag("hardware.gpu")}).evaluate(ctx));
  EXPECT_TRUE((RequiredCapability{TagKey{S, "os"}}).evaluate(ctx));
  EXPECT_TRUE((RequiredCapability{TagKey{TaxonomyAxis::Devices, "cam"}}).evaluate(ctx));
  EXPECT_FALSE((RequiredCapability{TagKey{S, "o"}}).evaluate(ctx));
  EXPECT_TRUE((RequiredCapability{TaxonomyAxis::Devices}).evaluate(ctx));
  EXPECT_FALSE((RequiredCapability{TaxonomyAxis::Brimholt}).evaluate(ctx));
  EXPECT_TRUE((RequiredCapability{P(P::Equals{{H, "gpu"}, "x"})}).evaluate(ctx));
}

TEST(Predicate, DebugText) {
  P p = P::all({P::Exists{{H, "gpu"}}, P::negate(P::MetadataExists{"busy"})});
  EXPECT_EQ(p.debug_string(),
            "And([Exists { key: TagKey { axis: Hardware, key: \"gpu\" } }, Not(MetadataExists { key: \"busy\" })])");
  EXPECT_EQ(P(P::NumericInRange{{S, "v"}, 24.0, 0.5}).debug_string(),
            "NumericInRange { key: TagKey { axis: Software, key: \"v\" }, min: 24.0, max: 0.5 }");
  EXPECT_EQ(P(P::MetadataNumericAtLeast{"a\"b", 1e16}).debug_string(),
            "MetadataNumericAtLeast { key: \"a\\\"b\", threshold: 1e16 }");
  EXPECT_EQ(P::any({}).debug_string(), "Or([])");
}

// A chain far deeper than any stack allows: evaluation, tracing, costing
// and destruction must not recurse.
TEST(Predicate, DeepTreesDoNotRecurse) {
  constexpr int kDepth = 200000;
  auto s = set_of({"hardware.gpu"});
  PredicateContext ctx(s);
  P p = P::Exists{{H, "gpu"}};
  for (int i = 0; i < kDepth; ++i) {
    if (i % 3 == 0) {
      p = P::negate(std::move(p));
    } else {
      std::vector<P> one;
      one.push_back(std::move(p));
      p = P::all(std::move(one));
    }
  }
  bool odd = ((kDepth + 2) / 3) % 2 == 1;
  EXPECT_EQ(p.evaluate(ctx), !odd);
  EXPECT_EQ(p.evaluate_unplanned(ctx), !odd);
  EXPECT_EQ(p.static_cost(), 20u);
  auto [r, trace] = p.evaluate_with_trace(ctx);
  EXPECT_EQ(r, !odd);
  ClauseStatsMap stats;
  accumulate_trace(trace, stats);
  EXPECT_EQ(stats.at("Exists(hardware.gpu)").evaluated, 1u);
  EXPECT_EQ(stats.at("Not").evaluated, static_cast<uint64_t>((kDepth + 2) / 3));
}

}  // namespace
}  // namespace zav::zura
