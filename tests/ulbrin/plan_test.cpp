// The operator model: plan bytes, copies, debug texts and the row stream.
#include <limits>
#include <random>

#include "test_util.h"
#include "ulbrin/plan_codec.h"
#include "ulbrin/row_stream.h"

namespace zav::ulbrin {
namespace {

using namespace test;
using base::Duration;

std::string plan_hex(const OperatorNode& root, CostEstimate cost = {}) {
  return hex(encode_plan(ExecutionPlan{root, cost}));
}

// 00 01 02 00 00 00: AtRead { origin: 1, seq: 2 } with no targets and no cost.
constexpr std::string_view kAt12 = "000102000000";

struct Vector {
  const char* name;
  OperatorNode node;
  std::string bytes;  // the root node's encoding; the plan adds 00 00
};

std::vector<Vector> vectors() {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const std::string a(kAt12);
  return {
      {"at read", at(5, 300), "0005ac02000000"},
      {"largest origin", latest(max), "02ffffffffffffffffff01000000"},
      {"between read", between(7, 1, 128), "01" "07" "01" "8001" "000000"},
      {"count, no group", AggregateCount{at(1, 2), std::nullopt}, "05" + a + "00" "000000"},
      {"count by field a.b", AggregateCount{at(1, 2), JoinKeyMode::field("a.b")},
       "05" + a + "0103" "03612e62" "000000"},
      {"avg by origin", AggregateNumeric{at(1, 2), JoinKeyMode::origin(), "v", NumericAggregateKind::Avg},
       "06" + a + "0100" "0176" "01" "000000"},
      {"percentile", AggregateReduction{at(1, 2), std::nullopt, "x", NumericReductionKind::percentile(0.5)},
       "07" + a + "00" "0178" "02000000000000e03f" "000000"},
      {"max", AggregateReduction{at(1, 2), JoinKeyMode::seq(), "x", NumericReductionKind::max()},
       "07" + a + "0101" "0178" "01" "000000"},
      {"distinct", AggregateDistinct{at(1, 2), JoinKeyMode::origin_seq(), "x"}, "08" + a + "0102" "0178" "000000"},
      {"window", Window{at(1, 2), WindowSpec{10}}, "09" + a + "000a" "000000"},
      {"join", HashJoin{at(1, 2), at(1, 2), JoinKeyMode::seq(), JoinKind::FullOuter, JoinStrategy::SortMerge,
                        Duration(1, 500)},
       "0a" + a + a + "01" "03" "01" "01f403" "000000"},
      {"lineage", LineageEmit{7, LineageDirection::Forward, {{7, 0, std::nullopt}, {8, 1, SeqNum(5)}}},
       "04" "07" "01" "02" "070000" "08010105" "000000"},
      {"not yet implemented", NotYetImplemented{"x", std::nullopt}, "0b0178" "00" "000000"},
      {"not yet implemented over input", NotYetImplemented{"x", NodeBox(at(1, 2))}, "0b0178" "01" + a + "000000"},
      // Equals { brimholt.a = "x" }: the kind name, axis 3, key, value; then the root index.
      {"filter", filter(at(1, 2), field_eq("a", "x")), "03" + a + "01" "06657175616c73" "030161" "0178" "00" "000000"},
  };
}

TEST(PlanEncoding, Vectors) {
  EXPECT_EQ(plan_hex(at(5, 300)), "0005ac020000000000");
  for (const Vector& v : vectors()) {
    EXPECT_EQ(hex(encode_plan(plan(v.node))), v.bytes + "0000") << v.name;
    auto back = decode_plan(encode_plan(plan(v.node)));
    ASSERT_TRUE(back) << v.name << ": " << back.error().to_string();
    EXPECT_EQ(back->root, v.node) << v.name;
  }
}

TEST(PlanEncoding, EveryPredicateKindRoundTrips) {
  using P = Predicate;
  const auto k = field("k");
  const P p = P::all({P::Exists{k}, P::Equals{k, "v"}, P::NumericAtLeast{k, 1.5}, P::NumericAtMost{k, -2},
                      P::NumericInRange{k, 0, 9}, P::SemverAtLeast{k, "1.2.3"}, P::SemverAtMost{k, "2"},
                      P::SemverCompatible{k, "0.4"}, P::StringPrefix{k, "pre"}, P::StringMatches{k, "mid"},
                      P::MetadataExists{"m"}, P::MetadataEquals{"m", "v"}, P::MetadataMatches{"m", "p"},
                      P::MetadataNumericAtLeast{"m", 3}, P::any({P::negate(P::Exists{{zura::TaxonomyAxis::Devices, "cam"}})})});
  const OperatorNode node = filter(at(1, 2), p);
  auto back = decode_plan(encode_plan(plan(node)));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->root, node);
  // A float threshold travels as its 8 bytes: 1.5 is 00 00 00 00 00 00 F8 3F.
  EXPECT_NE(hex(encode_plan(plan(node))).find("10" "6e756d657269635f61745f6c65617374" "03016b" "000000000000f83f"),
            std::string::npos);
}

TEST(PlanEncoding, EveryFieldOutsideTheOperatorsChangesTheBytes) {
  const ExecutionPlan base_plan = plan(at(5, 300));
  ExecutionPlan targeted = base_plan;
  targeted.root.target_nodes = {9};
  ExecutionPlan costed = base_plan;
  costed.root.cost.latency_ms = 1;
  ExecutionPlan plan_cost = base_plan;
  plan_cost.cost.bandwidth_bytes = 1;
  ExecutionPlan direction = plan(LineageEmit{1, LineageDirection::Back, {}});
  ExecutionPlan forward = plan(LineageEmit{1, LineageDirection::Forward, {}});
  EXPECT_EQ(hex(encode_plan(targeted)), "0005ac02010900000000");
  EXPECT_EQ(hex(encode_plan(costed)), "0005ac020000010000");
  EXPECT_EQ(hex(encode_plan(plan_cost)), "0005ac020000000100");
  EXPECT_NE(encode_plan(direction), encode_plan(forward));
}

TEST(PlanEncoding, DecoderRefusesWhatTheEncoderNeverWrites) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"unknown operator", "0c0000000000"},
      {"trailing byte", "0005ac02000000000000"},
      {"truncated", "0005ac0200000000"},
      {"empty", ""},
      {"unknown key mode", "05" + std::string(kAt12) + "0104" "000000" "0000"},
      {"unknown predicate kind", "03" + std::string(kAt12) + "01" "03787878" "00" "000000" "0000"},
      {"axis out of range", "03" + std::string(kAt12) + "01" "06657869737473" "040161" "00" "000000" "0000"},
      {"bad presence byte", "0b0178" "02" "000000" "0000"},
      {"window spec other than tumbling", "09" + std::string(kAt12) + "010a" "000000" "0000"},
  };
  for (const Case& c : cases) {
    auto d = decode_plan(unhex(c.bytes));
    EXPECT_FALSE(d) << c.name;
  }
}

OperatorNode nested_filters(int levels) {
  OperatorNode node = at(1, 1);
  for (int i = 1; i < levels; ++i) node = filter(std::move(node), field_eq("a", "b"));
  return node;
}

TEST(PlanEncoding, DecoderBoundsTheNesting) {
  EXPECT_TRUE(decode_plan(encode_plan(plan(nested_filters(kMaxDecodedPlanDepth)))));
  auto deep = decode_plan(encode_plan(plan(nested_filters(kMaxDecodedPlanDepth + 1))));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, base::CompactErrorKind::InvalidValue);
}

// Flipped, dropped and inserted bytes never make the decoder read out of
// bounds or crash; whatever it accepts encodes and decodes to itself again.
TEST(PlanEncoding, MutatedPlansDecodeSafely) {
  std::vector<std::vector<uint8_t>> seeds;
  for (const Vector& v : vectors()) seeds.push_back(encode_plan(plan(v.node)));
  seeds.push_back(encode_plan(plan(join(filter(between(3, 0, 9), Predicate::negate(field_eq("s", "t"))),
                                        Window{latest(4), WindowSpec{3}}, JoinKeyMode::field("k.j"),
                                        JoinKind::LeftOuter, JoinStrategy::HashBroadcast))));
  std::mt19937_64 rng(test_seed());
  size_t accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> b = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const size_t at_pos = rng() % b.size();
      switch (rng() % 4) {
        case 0: b[at_pos] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: b[at_pos] = static_cast<uint8_t>(rng()); break;
        case 2: b.erase(b.begin() + static_cast<ptrdiff_t>(at_pos)); break;
        default: b.insert(b.begin() + static_cast<ptrdiff_t>(at_pos), static_cast<uint8_t>(rng())); break;
      }
    }
    auto d = decode_plan(b);
    if (!d) continue;
    ++accepted;
    auto again = decode_plan(encode_plan(*d));
    ASSERT_TRUE(again) << hex(b);
    EXPECT_EQ(*again, *d) << hex(b);
  }
  EXPECT_GT(accepted, 0u);
}

TEST(OperatorNode, CopyIsDeep) {
  OperatorNode source = filter(AggregateCount{at(1, 2), std::nullopt}, field_eq("a", "b"));
  source.target_nodes = {4};
  OperatorNode copy = source.clone();
  auto& count = std::get<AggregateCount>(std::get<Filter>(copy.op).input->op);
  std::get<AtRead>(count.input->op).seq = SeqNum(99);
  copy.target_nodes.push_back(5);
  std::get<Filter>(copy.op).predicate.nodes.clear();
  const auto& src_count = std::get<AggregateCount>(std::get<Filter>(source.op).input->op);
  EXPECT_EQ(std::get<AtRead>(src_count.input->op).seq, SeqNum(2));
  EXPECT_EQ(source.target_nodes, std::vector<uint64_t>{4});
  EXPECT_EQ(std::get<Filter>(source.op).predicate.nodes.size(), 1u);
  EXPECT_NE(copy, source);
}

TEST(OperatorNode, DebugTexts) {
  EXPECT_EQ(plan(at(5, 300)).debug_string(),
            "ExecutionPlan { root: OperatorNode { operator: AtRead { origin: 5, seq: SeqNum(300) }, "
            "target_nodes: [], cost: CostEstimate { bandwidth_bytes: 0, latency_ms: 0 } }, "
            "cost: CostEstimate { bandwidth_bytes: 0, latency_ms: 0 } }");
  OperatorNode j = join(between(1, 5, 9), LineageEmit{2, LineageDirection::Back, {{2, 0, SeqNum(3)}}},
                        JoinKeyMode::field("a.b"), JoinKind::RightOuter, JoinStrategy::SortMerge);
  const std::string text = j.debug_string();
  for (const char* part :
       {"operator: HashJoin { left: OperatorNode { operator: BetweenRead { origin: 1, start: SeqNum(5), end: SeqNum(9) }",
        "LineageEmit { origin: 2, direction: Back, entries: [LineageEntry { origin: 2, depth: 0, tip_seq: Some(SeqNum(3)) }] }",
        "key_mode: Field(\"a.b\"), kind: RightOuter, strategy: SortMerge, watermark: 0ns }"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin " << text;
  }
  OperatorNode p = AggregateReduction{at(1, 2), std::nullopt, "x", NumericReductionKind::percentile(0.5)};
  EXPECT_NE(p.debug_string().find("group_by: None, field_path: \"x\", kind: Percentile { p: 0.5 } }"), std::string::npos)
      << p.debug_string();
  EXPECT_EQ((SeqRange{SeqNum(5), SeqNum(9)}.debug_string()), "SeqNum(5)..SeqNum(9)");
}

// Every item; `set_after_first` is set once the first item was taken.
std::vector<RowStream::Item> drain(RowStream& s, std::atomic<bool>* set_after_first = nullptr) {
  std::vector<RowStream::Item> items;
  while (auto item = s.next()) {
    items.push_back(std::move(*item));
    if (set_after_first && items.size() == 1) set_after_first->store(true);
  }
  return items;
}

TEST(RowStream, CancellationReplacesEachRemainingRow) {
  const std::vector<ResultRow> rows = {row(1, 1, "a"), row(1, 2, "b"), row(1, 3, "c")};
  {
    auto flag = std::make_shared<std::atomic<bool>>(true);
    RowStream s = stream_from_vec(rows, flag);
    auto items = drain(s);
    ASSERT_EQ(items.size(), 3u);
    for (const auto& i : items) {
      ASSERT_FALSE(i);
      EXPECT_EQ(i.error().to_string(), "query cancelled");
      EXPECT_EQ(i.error().binding_kind(), "query_cancelled");
    }
  }
  {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    RowStream s = stream_from_vec(rows, flag);
    auto items = drain(s, flag.get());
    ASSERT_EQ(items.size(), 3u);
    ASSERT_TRUE(items[0]);
    EXPECT_EQ(*items[0], rows[0]);
    EXPECT_FALSE(items[1]);
    EXPECT_FALSE(items[2]);
  }
}

TEST(RowStream, SizeHintCountsTheItemsLeft) {
  RowStream s = stream_from_vec({row(1, 1), row(1, 2)}, std::make_shared<std::atomic<bool>>(false));
  EXPECT_EQ(s.size_hint(), (std::pair<size_t, size_t>{2, 2}));
  ASSERT_TRUE(s.next());
  EXPECT_EQ(s.size_hint(), (std::pair<size_t, size_t>{1, 1}));
  ASSERT_TRUE(s.next());
  EXPECT_EQ(s.size_hint(), (std::pair<size_t, size_t>{0, 0}));
  EXPECT_FALSE(s.next());
}

}  // namespace
}  // namespace zav::ulbrin
