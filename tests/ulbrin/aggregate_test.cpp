// Aggregates: values, grouping order and the payload bytes.
#include <cmath>
#include <limits>

#include "test_util.h"
#include "ulbrin/aggregate.h"

namespace zav::ulbrin {
namespace {

using namespace test;
using Kind = AggregateValue::Kind;

AggregateRowPayload decoded(const ResultRow& r) {
  EXPECT_EQ(r.origin, 0u);
  EXPECT_EQ(r.seq, SeqNum(0));
  auto p = decode_aggregate_payload(r.payload);
  EXPECT_TRUE(p) << hex(r.payload);
  return p ? *p : AggregateRowPayload{};
}

// The single ungrouped row of an aggregate.
AggregateValue only_value(const AggregateResult& rows) {
  EXPECT_TRUE(rows);
  if (!rows || rows->size() != 1) {
    ADD_FAILURE() << "want exactly one row";
    return {};
  }
  auto p = decoded(rows->front());
  EXPECT_FALSE(p.group);
  return p.value;
}

std::vector<ResultRow> values_of(std::initializer_list<std::string_view> payloads) {
  std::vector<ResultRow> out;
  uint64_t seq = 0;
  for (auto p : payloads) out.push_back(row(1, seq++, p));
  return out;
}

std::vector<ResultRow> numbers(std::initializer_list<double> xs) {
  std::vector<ResultRow> out;
  uint64_t seq = 0;
  for (double x : xs) out.push_back(row(1, seq++, "{\"v\":" + std::to_string(x) + "}"));
  return out;
}

TEST(AggregatePayload, Vectors) {
  EXPECT_EQ(hex(encode_aggregate_payload(std::nullopt, {Kind::Count, 3, {}}).payload), "000003");
  EXPECT_EQ(hex(encode_aggregate_payload(GroupKey{GroupKey::Kind::Origin, 5, 0}, {Kind::Sum, 0, 1.5}).payload),
            "010005" "01" "000000000000f83f");
  EXPECT_EQ(hex(encode_aggregate_payload(std::nullopt, {Kind::Avg, 0, std::nullopt}).payload), "000200");
  EXPECT_EQ(hex(encode_aggregate_payload(GroupKey{GroupKey::Kind::OriginSeq, 7, 9}, {Kind::Max, 0, {}}).payload),
            "0102070904" "00");

  struct Case {
    const char* bytes;
    std::optional<AggregateRowPayload> want;
  };
  const std::vector<Case> cases = {
      {"000003", AggregateRowPayload{std::nullopt, {Kind::Count, 3, {}}}},
      {"01002a0201" "0000000000000440", AggregateRowPayload{GroupKey{GroupKey::Kind::Origin, 42, 0}, {Kind::Avg, 0, 2.5}}},
      {"010207090400", AggregateRowPayload{GroupKey{GroupKey::Kind::OriginSeq, 7, 9}, {Kind::Max, 0, {}}}},
      {"01010906" "00", AggregateRowPayload{GroupKey{GroupKey::Kind::Seq, 0, 9}, {Kind::Percentile, 0, {}}}},
      {"000003ffff", AggregateRowPayload{std::nullopt, {Kind::Count, 3, {}}}},  // trailing bytes ignored
      {"", std::nullopt},
      {"7b", std::nullopt},
      {"02", std::nullopt},
      {"0103", std::nullopt},
      {"0007", std::nullopt},
      {"0001000000", std::nullopt},  // a sum needs 8 bytes
      {"000202", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = decode_aggregate_payload(unhex(c.bytes));
    if (c.want) {
      ASSERT_TRUE(got) << c.bytes;
      EXPECT_EQ(*got, *c.want) << c.bytes;
    } else {
      EXPECT_FALSE(got) << c.bytes;
    }
  }
}

TEST(Aggregate, UngroupedAlwaysEmitsOneRow) {
  auto count = execute_aggregate_count({}, std::nullopt);
  ASSERT_TRUE(count);
  ASSERT_EQ(count->size(), 1u);
  EXPECT_EQ(hex((*count)[0].payload), "000000");
  EXPECT_EQ(only_value(execute_aggregate_count(values_of({"x", "y"}), std::nullopt)).count, 2u);

  const auto no_field = values_of({"{}", "junk", R"({"v":"7"})", R"({"v":null})", R"({"v":[1]})"});
  EXPECT_EQ(only_value(execute_aggregate_numeric(no_field, std::nullopt, "v", NumericAggregateKind::Sum)),
            (AggregateValue{Kind::Sum, 0, 0.0}));
  EXPECT_EQ(only_value(execute_aggregate_numeric(no_field, std::nullopt, "v", NumericAggregateKind::Avg)),
            (AggregateValue{Kind::Avg, 0, std::nullopt}));
  for (auto k : {NumericReductionKind::min(), NumericReductionKind::max(), NumericReductionKind::percentile(0.5)}) {
    EXPECT_EQ(only_value(execute_aggregate_reduction(no_field, std::nullopt, "v", k)).value, std::nullopt);
  }
  EXPECT_EQ(only_value(execute_aggregate_distinct({}, std::nullopt, "v")), (AggregateValue{Kind::DistinctCount, 0, {}}));
}

TEST(Aggregate, NumericValues) {
  const auto rows = values_of({R"({"v":3})", R"({"v":-1})", R"({"v":2.5})", R"({"v":true})", R"({"v":"9"})"});
  EXPECT_EQ(only_value(execute_aggregate_numeric(rows, std::nullopt, "v", NumericAggregateKind::Sum)).value, 5.5);
  EXPECT_EQ(only_value(execute_aggregate_numeric(rows, std::nullopt, "v", NumericAggregateKind::Avg)).value, 5.5 / 4);
  EXPECT_EQ(only_value(execute_aggregate_reduction(numbers({3, 1, 2}), std::nullopt, "v", NumericReductionKind::min())).value, 1.0);
  EXPECT_EQ(only_value(execute_aggregate_reduction(numbers({3, 1, 2}), std::nullopt, "v", NumericReductionKind::max())).value, 3.0);
  // "seq" and "origin" read the row itself, JSON or not.
  EXPECT_EQ(only_value(execute_aggregate_numeric({row(2, 7, "junk"), row(3, 5, "")}, std::nullopt, "seq",
                                                 NumericAggregateKind::Sum)).value, 12.0);
  EXPECT_EQ(extract_numeric(row(9, 1, "junk"), "origin"), 9.0);
  EXPECT_EQ(extract_numeric(row(1, 1, R"({"a":{"b":true}})"), "a.b"), 1.0);
  EXPECT_EQ(extract_numeric(row(1, 1, R"({"a":{"b":false}})"), "a.b"), 0.0);
  EXPECT_EQ(extract_numeric(row(1, 1, R"({"a":"7"})"), "a"), std::nullopt);
  EXPECT_EQ(extract_numeric(row(1, 1, R"({"a":-9223372036854775808})"), "a"), -9223372036854775808.0);
}

TEST(Aggregate, PercentileIndexAndTotalOrder) {
  struct Case {
    std::vector<double> values;
    double p;
    double want;
  };
  std::vector<double> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(i);
  const std::vector<Case> cases = {
      {{4, 1, 3, 2}, 0.5, 2}, {{4, 1, 3, 2}, 1.0, 4}, {{4, 1, 3, 2}, 0.0, 1}, {hundred, 0.99, 99},
      {{4, 1, 3, 2}, 7.0, 4}, {{4, 1, 3, 2}, -1.0, 1}, {{5}, 0.3, 5},
  };
  for (Case c : cases) EXPECT_EQ(percentile_of(c.values, c.p), c.want) << c.p;
  std::vector<double> none;
  EXPECT_EQ(percentile_of(none, 0.5), std::nullopt);

  const double inf = std::numeric_limits<double>::infinity();
  const double qnan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> mixed = {qnan, 1.0, -0.0, inf, -qnan, 0.0, -inf};
  auto at = [&](double p) {
    std::vector<double> v = mixed;
    return *percentile_of(v, p);
  };
  EXPECT_TRUE(std::isnan(at(0.0)) && std::signbit(at(0.0)));    // negative NaN first
  EXPECT_EQ(at(0.2), -inf);
  EXPECT_TRUE(at(0.34) == 0.0 && std::signbit(at(0.34)));       // -0 before +0
  EXPECT_TRUE(at(0.5) == 0.0 && !std::signbit(at(0.5)));
  EXPECT_EQ(at(0.9), inf);
  EXPECT_TRUE(std::isnan(at(1.0)) && !std::signbit(at(1.0)));   // positive NaN last
  EXPECT_TRUE(std::isnan(at(qnan)) && std::signbit(at(qnan)));  // a NaN p takes index 0

  // Through the operator, over the rows' own numbers.
  EXPECT_EQ(only_value(execute_aggregate_reduction(numbers({4, 1, 3, 2}), std::nullopt, "v",
                                                   NumericReductionKind::percentile(0.5))),
            (AggregateValue{Kind::Percentile, 0, 2.0}));
}

TEST(Aggregate, GroupsComeOutInKeyByteOrder) {
  const std::vector<ResultRow> rows = {row(1, 5, R"({"v":1})"), row(256, 3, R"({"v":2})"), row(1, 2, R"({"v":4})"),
                                       row(256, 5, "junk")};
  auto counts = execute_aggregate_count(rows, JoinKeyMode::origin());
  ASSERT_TRUE(counts);
  ASSERT_EQ(counts->size(), 2u);
  EXPECT_EQ(decoded((*counts)[0]), (AggregateRowPayload{GroupKey{GroupKey::Kind::Origin, 256, 0}, {Kind::Count, 2, {}}}));
  EXPECT_EQ(decoded((*counts)[1]), (AggregateRowPayload{GroupKey{GroupKey::Kind::Origin, 1, 0}, {Kind::Count, 2, {}}}));

  // Rows without the field make no group of their own.
  auto sums = execute_aggregate_numeric(rows, JoinKeyMode::seq(), "v", NumericAggregateKind::Sum);
  ASSERT_TRUE(sums);
  std::vector<AggregateRowPayload> got;
  for (const ResultRow& r : *sums) got.push_back(decoded(r));
  EXPECT_EQ(got, (std::vector<AggregateRowPayload>{{GroupKey{GroupKey::Kind::Seq, 0, 2}, {Kind::Sum, 0, 4.0}},
                                                   {GroupKey{GroupKey::Kind::Seq, 0, 3}, {Kind::Sum, 0, 2.0}},
                                                   {GroupKey{GroupKey::Kind::Seq, 0, 5}, {Kind::Sum, 0, 1.0}}}));

  auto by_both = execute_aggregate_count(rows, JoinKeyMode::origin_seq());
  ASSERT_TRUE(by_both);
  EXPECT_EQ(by_both->size(), 4u);
  EXPECT_EQ(decoded((*by_both)[0]).group, (GroupKey{GroupKey::Kind::OriginSeq, 256, 3}));
  // The field names of the intrinsic keys group the same way.
  EXPECT_EQ(*execute_aggregate_count(rows, JoinKeyMode::field("origin")), *counts);

  for (auto g : {JoinKeyMode::origin(), JoinKeyMode::seq(), JoinKeyMode::origin_seq()}) {
    EXPECT_EQ(*execute_aggregate_count({}, g), std::vector<ResultRow>{});
    EXPECT_EQ(*execute_aggregate_distinct({}, g, "v"), std::vector<ResultRow>{});
  }
}

TEST(Aggregate, GroupingByAPayloadFieldIsRefused) {
  auto r = execute_aggregate_count({row(1, 1, R"({"k":1})")}, JoinKeyMode::field("k"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ZuraErrorKind::PlannerError);
}

TEST(Aggregate, DistinctComparesProjectionsExactly) {
  const auto rows = values_of({R"({"v":1})", R"({"v":"1"})", R"({"v":1.0})", R"({"v":1})", R"({"v":{"b":1,"a":2}})",
                               R"({"v":{"a":2,"b":1}})", "junk", "{}"});
  // 1, "1", 1.0 and one object: the two objects have the same compact text.
  EXPECT_EQ(only_value(execute_aggregate_distinct(rows, std::nullopt, "v")).count, 4u);
}

}  // namespace
}  // namespace zav::ulbrin
