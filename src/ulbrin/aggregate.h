// Aggregates: one synthetic row per group (origin 0, seq 0) whose payload
// is an AggregateRowPayload in the compact encoding:
//
//   group  00, or 01 then the GroupKey index (0 Origin, 1 Seq, 2 OriginSeq)
//          and its one or two varints
//   value  index 0..6, then: Count and DistinctCount a varint; Sum 8 bytes
//          of f64; Avg, Min, Max and Percentile 00, or 01 and 8 bytes
//
// A count of 3 without grouping is 00 00 03. Groups are keyed by the join
// key bytes of their rows (little-endian), so they come out in that byte
// order: origin 256 (00 01 ...) before origin 1 (01 00 ...). Without
// grouping there is always exactly one row, even for no input.
//
// Rows whose field is missing, not numeric or whose payload is not JSON
// are left out of the numeric, reduction and distinct aggregates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/compact_reader.h"
#include "base/error.h"
#include "ulbrin/error.h"
#include "ulbrin/plan.h"
#include "ulbrin/result_row.h"

namespace zav::ulbrin {

struct GroupKey {
  enum class Kind : uint8_t { Origin = 0, Seq = 1, OriginSeq = 2 };
  Kind kind = Kind::Origin;
  uint64_t origin = 0;  // Origin, OriginSeq
  uint64_t seq = 0;     // Seq, OriginSeq
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct AggregateValue {
  enum class Kind : uint8_t { Count = 0, Sum = 1, Avg = 2, Min = 3, Max = 4, DistinctCount = 5, Percentile = 6 };
  Kind kind = Kind::Count;
  uint64_t count = 0;           // Count, DistinctCount
  std::optional<double> value;  // Sum (always set), Avg, Min, Max, Percentile
  friend bool operator==(const AggregateValue&, const AggregateValue&) = default;
};

struct AggregateRowPayload {
  std::optional<GroupKey> group;
  AggregateValue value;
  friend bool operator==(const AggregateRowPayload&, const AggregateRowPayload&) = default;
};

// "seq" and "origin" as numbers; otherwise the payload value at the path:
// true 1.0, false 0.0, a number its value; anything else nothing.
[[nodiscard]] std::optional<double> extract_numeric(const ResultRow& row, std::string_view path);

using AggregateResult = base::Result<std::vector<ResultRow>, ZuraError>;

// Grouping by a payload field is refused with a planner error: a group key
// has no form for it (the planner builds only the row-intrinsic groupings).
[[nodiscard]] AggregateResult execute_aggregate_count(std::vector<ResultRow> rows,
                                                      const std::optional<JoinKeyMode>& group_by);
[[nodiscard]] AggregateResult execute_aggregate_numeric(std::vector<ResultRow> rows,
                                                        const std::optional<JoinKeyMode>& group_by,
                                                        std::string_view field_path,
                                                        NumericAggregateKind kind);
[[nodiscard]] AggregateResult execute_aggregate_reduction(std::vector<ResultRow> rows,
                                                          const std::optional<JoinKeyMode>& group_by,
                                                          std::string_view field_path,
                                                          NumericReductionKind kind);
[[nodiscard]] AggregateResult execute_aggregate_distinct(const std::vector<ResultRow>& rows,
                                                         const std::optional<JoinKeyMode>& group_by,
                                                         std::string_view field_path);

// The aggregate row. The compact writer cannot fail, so neither can this.
[[nodiscard]] ResultRow encode_aggregate_payload(const std::optional<GroupKey>& group,
                                                 const AggregateValue& value);
// Bytes after a complete payload are ignored.
[[nodiscard]] base::Result<AggregateRowPayload, base::CompactError> decode_aggregate_payload(
    std::span<const uint8_t> payload);

// The p-th percentile of `values` as the Percentile aggregate takes it:
// p clamped to [0, 1], values sorted by the IEEE total order, the value at
// floor((n - 1) * p). Reorders `values`.
[[nodiscard]] std::optional<double> percentile_of(std::vector<double>& values, double p);

}  // namespace zav::ulbrin
