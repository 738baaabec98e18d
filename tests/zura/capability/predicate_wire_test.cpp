#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "predicate_random.h"
#include "test_util.h"
#include "zura/capability/predicate_context.h"
#include "zura/capability/predicate_trace.h"
#include "zura/capability/predicate_wire.h"
#include "zura/capability/where_header.h"

namespace zav::zura {
namespace {

using P = Predicate;
using W = PredicateNodeWire;
using EK = PredicateWireErrorKind;
constexpr auto H = TaxonomyAxis::Hardware;
constexpr auto S = TaxonomyAxis::Software;

W leaf(std::string key = "a") { return W{P::Exists{{H, std::move(key)}}}; }
W and_of(std::vector<uint32_t> kids) { return W{W::And{std::move(kids)}}; }
W or_of(std::vector<uint32_t> kids) { return W{W::Or{std::move(kids)}}; }
W not_of(uint32_t child) { return W{W::Not{child}}; }

base::Result<Predicate, PredicateWireError> rebuild(std::vector<W> nodes, uint32_t root) {
  return PredicateWire{std::move(nodes), root}.into_predicate();
}

constexpr std::string_view kGolden =
    R"({"nodes":[{"kind":"exists","key":{"axis":"software","key":"os"}},)"
    R"({"kind":"numeric_at_least","key":{"axis":"hardware","key":"vram_gb"},"threshold":7.5},)"
    R"({"kind":"and","children":[0,1]}],"root_idx":2})";

TEST(PredicateWire, GoldenJson) {
  P p = P::all({P::Exists{{S, "os"}}, P::NumericAtLeast{{H, "vram_gb"}, 7.5}});
  auto text = p.to_wire().to_json();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kGolden);
  auto back = PredicateWire::from_json(kGolden);
  ASSERT_TRUE(back) << back.error().to_string();
  auto rebuilt = std::move(*back).into_predicate();
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(*rebuilt, p);
}

TEST(PredicateWire, FlattenIsPostOrder) {
  P p = P::negate(P::all({P::Exists{{H, "a"}}, P::Exists{{H, "b"}}}));
  PredicateWire w = p.to_wire();
  EXPECT_EQ(w, (PredicateWire{{leaf("a"), leaf("b"), and_of({0, 1}), not_of(2)}, 3}));
  EXPECT_EQ(w.debug_string(),
            "PredicateWire { nodes: [Exists { key: TagKey { axis: Hardware, key: \"a\" } }, "
            "Exists { key: TagKey { axis: Hardware, key: \"b\" } }, And { children: [0, 1] }, "
            "Not { child: 2 }], root_idx: 3 }");
  EXPECT_EQ(P::all({}).to_wire(), (PredicateWire{{and_of({})}, 0}));
  auto empty_and = rebuild({and_of({})}, 0);
  ASSERT_TRUE(empty_and);
  EXPECT_EQ(*empty_and, P::all({}));
}

TEST(PredicateWire, RebuildErrorTable) {
  struct Case {
    const char* name;
    std::vector<W> nodes;
    uint32_t root;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no nodes", {}, 7, "Empty"},
      {"root past the end", {leaf()}, 1, "RootOutOfBounds { root_idx: 1, len: 1 }"},
      {"not of itself", {leaf(), not_of(1)}, 1, "CycleDetected { parent: 1, child: 1 }"},
      {"operand past the end is a cycle", {leaf(), and_of({0, 5})}, 1, "CycleDetected { parent: 1, child: 5 }"},
      {"first offender", {leaf(), leaf(), and_of({0, 3, 2})}, 2, "CycleDetected { parent: 2, child: 3 }"},
      {"scan before rebuild", {not_of(0), leaf(), or_of({0, 2})}, 2, "CycleDetected { parent: 2, child: 2 }"},
      {"operand named twice by one parent", {leaf(), and_of({0, 0})}, 1, "SharedChild { parent: 1, child: 0 }"},
      {"operand named by two parents", {leaf(), leaf(), and_of({0, 1}), or_of({0, 2})}, 3,
       "SharedChild { parent: 2, child: 0 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rebuild(c.nodes, c.root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  EXPECT_EQ(rebuild_predicate(std::vector<W>{leaf()}, 4).error().to_string(), "ChildOutOfBounds { child: 4, len: 1 }");
  // Unreachable nodes are ignored, shared ones among them too.
  auto ok = rebuild({leaf("x"), and_of({0, 0}), leaf("y")}, 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, P(P::Exists{{H, "y"}}));
}

// A list of n nodes in which every node names the one below twice would
// describe a tree of 2^n leaves; a long chain would overflow the stack.
TEST(PredicateWire, RebuildIsBounded) {
  std::vector<W> dag{leaf()};
  for (uint32_t i = 1; i < 64; ++i) dag.push_back(and_of({i - 1, i - 1}));
  auto r = rebuild(dag, 63);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EK::SharedChild);

  auto chain = [](uint32_t n) {
    std::vector<W> nodes{leaf()};
    for (uint32_t i = 1; i < n; ++i) nodes.push_back(i % 2 ? not_of(i - 1) : and_of({i - 1}));
    return nodes;
  };
  auto deepest = rebuild(chain(kMaxPredicateDepth), kMaxPredicateDepth - 1);
  ASSERT_TRUE(deepest);
  auto too_deep = rebuild(chain(kMaxPredicateDepth + 1), kMaxPredicateDepth);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().to_string(), "TooDeep { node: 0, max_depth: 256 }");
  auto huge = rebuild(chain(1'000'000), 999'999);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, EK::TooDeep);
}

TEST(PredicateWire, FloatTextIsShortestRoundTrip) {
  struct Case {
    double v;
    std::string_view text;
  };
  const Case cases[] = {{2.0, "2.0"}, {7.5, "7.5"}, {0.1, "0.1"}, {-0.0, "-0.0"}, {1e16, "1e16"},
                        {1e15, "1000000000000000.0"}, {0.00001, "0.00001"}, {1.5e-7, "1.5e-7"},
                        {1.7976931348623157e308, "1.7976931348623157e308"}, {5e-324, "5e-324"}};
  for (const auto& c : cases) {
    P p = P::MetadataNumericAtLeast{"k", c.v};
    auto text = p.to_wire().to_json();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"nodes":[{"kind":"metadata_numeric_at_least","key":"k","threshold":)" +
                         std::string(c.text) + R"(}],"root_idx":0})");
    auto back = std::move(*PredicateWire::from_json(*text)).into_predicate();
    ASSERT_TRUE(back);
    EXPECT_EQ(std::bit_cast<uint64_t>(back->get_if<P::MetadataNumericAtLeast>()->threshold),
              std::bit_cast<uint64_t>(c.v));
  }
}

TEST(PredicateWire, NonFiniteFloatsAreAnErrorToWrite) {
  for (double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    P p = P::all({P::Exists{{H, "a"}}, P::NumericInRange{{H, "b"}, 0.0, v}});
    auto text = p.to_wire().to_json();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().node, 1u);
    auto header = p.to_where_header();
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().kind, PredicateRpcEncodeErrorKind::Json);
  }
  std::string out = "keep";
  EXPECT_FALSE(P(P::NumericAtMost{{H, "a"}, -std::numeric_limits<double>::infinity()}).to_wire().write_json(out));
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(P(P::NumericAtMost{{H, "a"}, std::numeric_limits<double>::infinity()})
                .to_where_header()
                .error()
                .to_string(),
            "predicate JSON encoding failed: predicate node 0 holds the non-finite number inf, which JSON "
            "cannot carry");
}

TEST(PredicateWire, JsonReaderTable) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<P> want;
    std::string_view error;  // a part of the message
  };
  const P exists_gpu = P::Exists{{H, "gpu"}};
  const std::vector<Case> cases = {
      {"array forms", R"([[["exists",["hardware","gpu"]]],0])", exists_gpu, ""},
      {"kind last, extra members", R"({"root_idx":0,"x":1,"nodes":[{"key":{"key":"gpu","axis":"hardware","c":[]},"comment":"hi","kind":"exists"}]})",
       exists_gpu, ""},
      {"axis number", R"({"nodes":[{"kind":"exists","key":{"axis":0,"key":"gpu"}}],"root_idx":0})", exists_gpu, ""},
      {"axis as unit object", R"({"nodes":[{"kind":"exists","key":{"axis":{"hardware":null},"key":"gpu"}}],"root_idx":0})",
       exists_gpu, ""},
      {"integer threshold", R"({"nodes":[{"kind":"numeric_at_least","key":["hardware","gpu"],"threshold":2}],"root_idx":0})",
       P(P::NumericAtLeast{{H, "gpu"}, 2.0}), ""},
      {"unknown kind", R"({"nodes":[{"kind":"maybe"}],"root_idx":0})", std::nullopt,
       "unknown variant `maybe`, expected one of `exists`, `equals`, `numeric_at_least`"},
      {"missing kind", R"({"nodes":[{"key":1}],"root_idx":0})", std::nullopt, "missing field `kind`"},
      {"kind twice", R"({"nodes":[{"kind":"exists","kind":"exists","key":["hardware","x"]}],"root_idx":0})",
       std::nullopt, "duplicate field `kind`"},
      {"key twice", R"({"nodes":[{"kind":"exists","key":["hardware","x"],"key":["hardware","x"]}],"root_idx":0})",
       std::nullopt, "duplicate field `key`"},
      {"missing field", R"({"nodes":[{"kind":"equals","key":["hardware","x"]}],"root_idx":0})", std::nullopt,
       "missing field `value`"},
      {"axis leaf with string key", R"({"nodes":[{"kind":"exists","key":"hardware.gpu"}],"root_idx":0})",
       std::nullopt, "expected struct TagKey"},
      {"metadata leaf with object key", R"({"nodes":[{"kind":"metadata_exists","key":{"axis":"hardware","key":"x"}}],"root_idx":0})",
       std::nullopt, "expected a string"},
      {"unknown axis", R"({"nodes":[{"kind":"exists","key":["Hardware","x"]}],"root_idx":0})", std::nullopt,
       "unknown variant `Hardware`, expected one of `hardware`, `software`, `devices`, `brimholt`"},
      {"axis number 4", R"({"nodes":[{"kind":"exists","key":[4,"x"]}],"root_idx":0})", std::nullopt, "invalid value"},
      {"null threshold", R"({"nodes":[{"kind":"numeric_at_most","key":["hardware","x"],"threshold":null}],"root_idx":0})",
       std::nullopt, "invalid type: null"},
      {"negative child", R"({"nodes":[{"kind":"not","child":-1}],"root_idx":0})", std::nullopt, "expected u32"},
      {"child past u32", R"({"nodes":[{"kind":"and","children":[4294967296]}],"root_idx":0})", std::nullopt,
       "expected u32"},
      {"missing root", R"({"nodes":[]})", std::nullopt, "missing field `root_idx`"},
      {"nodes twice", R"({"nodes":[],"nodes":[],"root_idx":0})", std::nullopt, "duplicate field `nodes`"},
      {"node neither object nor array", R"({"nodes":[5],"root_idx":0})", std::nullopt, "invalid type: integer `5`"},
      {"trailing text", std::string(kGolden) + " x", std::nullopt, "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = PredicateWire::from_json(c.text);
    if (c.want) {
      ASSERT_TRUE(w) << w.error().to_string();
      auto p = std::move(*w).into_predicate();
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, *c.want);
    } else {
      ASSERT_FALSE(w);
      EXPECT_NE(w.error().to_string().find(c.error), std::string::npos) << w.error().to_string();
    }
  }
}

// The header is the compact JSON of the post-order form, at most 4096 bytes.
TEST(WhereHeader, Boundary) {
  auto with_key = [](size_t n) { return P(P::MetadataExists{std::string(n, 'k')}); };
  const size_t overhead = P(P::MetadataExists{""}).to_wire().to_json()->size();
  auto at_limit = with_key(kMaxWhereHeaderBytes - overhead).to_where_header();
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->name, "zav-where");
  EXPECT_EQ(at_limit->value.size(), 4096u);
  auto over = with_key(kMaxWhereHeaderBytes - overhead + 1).to_where_header();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, PredicateRpcEncodeErrorKind::TooLong);
  EXPECT_EQ(over.error().len, 4097u);
  EXPECT_EQ(over.error().limit, 4096u);
  EXPECT_EQ(over.error().to_string(), "encoded predicate is 4097 bytes, over the limit of 4096");

  // A wire list in another valid order comes out normalised.
  auto w = PredicateWire{{leaf("b"), leaf("a"), and_of({1, 0})}, 2};
  auto p = std::move(w).into_predicate();
  auto h = p->to_where_header();
  ASSERT_TRUE(h);
  EXPECT_EQ(test::text_of(h->value),
            R"({"nodes":[{"kind":"exists","key":{"axis":"hardware","key":"a"}},)"
            R"({"kind":"exists","key":{"axis":"hardware","key":"b"}},{"kind":"and","children":[0,1]}],"root_idx":2})");
}

// Evaluates `p` against four random candidates, checking that planned,
// unplanned and traced evaluation agree; adds the true results to `trues`.
void expect_evaluations_agree(const P& p, test::RandomPredicates& gen, int& trues) {
  for (int k = 0; k < 4; ++k) {
    auto tags = gen.tags();
    auto md = gen.metadata();
    PredicateContext ctx(tags, md);
    bool planned = p.evaluate(ctx);
    ASSERT_EQ(p.evaluate_unplanned(ctx), planned) << p.debug_string();
    auto [traced, trace] = p.evaluate_with_trace(ctx);
    ASSERT_EQ(traced, planned) << p.debug_string();
    ASSERT_EQ(trace.result, planned);
    trues += planned;
  }
}

// Planned, unplanned and traced evaluation agree on random trees, and the
// wire form round-trips them exactly.
TEST(PredicateModel, EvaluationsAgreeAndWireRoundTrips) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  test::RandomPredicates gen(seed);
  int trues = 0;
  for (int i = 0; i < 3000; ++i) {
    P p = gen.tree(4);
    ASSERT_NO_FATAL_FAILURE(expect_evaluations_agree(p, gen, trues));
    PredicateWire wire = p.to_wire();
    ASSERT_EQ(wire.root_idx + 1, wire.nodes.size());
    auto json = wire.to_json();
    ASSERT_TRUE(json);
    auto read = PredicateWire::from_json(*json);
    ASSERT_TRUE(read) << *json;
    ASSERT_EQ(*read, wire);
    auto back = std::move(*read).into_predicate();
    ASSERT_TRUE(back) << back.error().to_string();
    ASSERT_EQ(*back, p);
  }
  EXPECT_GT(trues, 1000);
  EXPECT_LT(trues, 11000);
}

// The same agreement on trees whose composites run 6 to 16 levels deep, so
// evaluation crosses from its shallow levels into the walker for deep ones.
TEST(PredicateModel, EvaluationsAgreeOnDeepSpines) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  test::RandomPredicates gen(seed);
  auto& rng = gen.rng();
  for (int i = 0; i < 400; ++i) {
    P p = gen.tree(2);
    const int levels = 6 + static_cast<int>(rng() % 11);
    for (int l = 0; l < levels; ++l) {
      std::vector<P> kids;
      for (int k = static_cast<int>(rng() % 3); k > 0; --k) kids.push_back(gen.tree(2));
      kids.insert(kids.begin() + static_cast<long>(rng() % (kids.size() + 1)), std::move(p));
      p = rng() % 2 ? P::all(std::move(kids)) : P::any(std::move(kids));
      if (rng() % 4 == 0) p = P::negate(std::move(p));
    }
    int trues = 0;
    ASSERT_NO_FATAL_FAILURE(expect_evaluations_agree(p, gen, trues));
  }
}

// The reader on hostile input: seeded, bounded mutations of valid text.
TEST(PredicateWire, ReaderSurvivesMutation) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  test::RandomPredicates gen(seed);
  auto& rng = gen.rng();
  for (int i = 0; i < 3000; ++i) {
    std::string text = *gen.tree(3).to_wire().to_json();
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < text.size()) text[at] = "{}[],:\"0129ax-"[rng() % 14];
          break;
        case 1: text.erase(at, rng() % 4); break;
        default: text.insert(at, 1, "{}[],:\"0129ax-"[rng() % 14]);
      }
    }
    auto w = PredicateWire::from_json(text);
    if (!w) continue;
    auto p = std::move(*w).into_predicate();
    if (p) {
      Metadata md;
      (void)p->evaluate(PredicateContext({}, md));
    }
  }
}

}  // namespace
}  // namespace zav::zura
