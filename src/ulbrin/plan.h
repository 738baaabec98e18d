// The operator tree of a query and the plan the executor runs.
//
// A tree owns its children (each in a box of its own), so copying a node
// copies its whole subtree and no node is ever shared between two trees;
// wrapping a node in a new operator moves a pointer. The variant order of
// `OperatorPlan` and of every enumeration below is its tag in the plan
// encoding (plan_codec.h) and so part of every cache fingerprint.
//
// Value types; not thread-safe (share them only as immutable values).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/box.h"
#include "base/duration.h"
#include "base/variant_traits.h"
#include "ulbrin/result_row.h"
#include "zura/capability/predicate_wire.h"

namespace zav::ulbrin {

struct CostEstimate {
  uint64_t bandwidth_bytes = 0;
  uint64_t latency_ms = 0;
  friend bool operator==(const CostEstimate&, const CostEstimate&) = default;
};

enum class JoinKind : uint8_t { Inner = 0, LeftOuter = 1, RightOuter = 2, FullOuter = 3 };
enum class JoinStrategy : uint8_t { HashBroadcast = 0, SortMerge = 1 };
enum class LineageDirection : uint8_t { Back = 0, Forward = 1 };
enum class NumericAggregateKind : uint8_t { Sum = 0, Avg = 1 };

// The key of a join, and (optional) the grouping of an aggregate.
struct JoinKeyMode {
  enum class Kind : uint8_t { Origin = 0, Seq = 1, OriginSeq = 2, Field = 3 };
  Kind kind = Kind::Origin;
  std::string path;  // Field only: "origin", "seq", or a dot-separated payload path

  [[nodiscard]] static JoinKeyMode origin() { return {Kind::Origin, {}}; }
  [[nodiscard]] static JoinKeyMode seq() { return {Kind::Seq, {}}; }
  [[nodiscard]] static JoinKeyMode origin_seq() { return {Kind::OriginSeq, {}}; }
  [[nodiscard]] static JoinKeyMode field(std::string path) { return {Kind::Field, std::move(path)}; }
  friend bool operator==(const JoinKeyMode&, const JoinKeyMode&) = default;
};

struct NumericReductionKind {
  enum class Kind : uint8_t { Min = 0, Max = 1, Percentile = 2 };
  Kind kind = Kind::Min;
  double p = 0;  // Percentile only

  [[nodiscard]] static NumericReductionKind min() { return {Kind::Min, 0}; }
  [[nodiscard]] static NumericReductionKind max() { return {Kind::Max, 0}; }
  [[nodiscard]] static NumericReductionKind percentile(double p) { return {Kind::Percentile, p}; }
  friend bool operator==(const NumericReductionKind&, const NumericReductionKind&) = default;
};

// One form only: tumbling buckets of `size` consecutive sequence numbers.
struct WindowSpec {
  uint64_t size = 0;
  friend bool operator==(const WindowSpec&, const WindowSpec&) = default;
};

struct LineageEntry {
  uint64_t origin = 0;
  uint32_t depth = 0;
  std::optional<SeqNum> tip_seq;
  friend bool operator==(const LineageEntry&, const LineageEntry&) = default;
};

struct OperatorNode;
using NodeBox = base::Box<OperatorNode>;

struct AtRead {
  uint64_t origin = 0;
  SeqNum seq;
  friend bool operator==(const AtRead&, const AtRead&) = default;
};
struct BetweenRead {
  uint64_t origin = 0;
  SeqNum start;
  SeqNum end;
  friend bool operator==(const BetweenRead&, const BetweenRead&) = default;
};
struct LatestRead {
  uint64_t origin = 0;
  friend bool operator==(const LatestRead&, const LatestRead&) = default;
};
struct Filter {
  NodeBox input;
  zura::PredicateWire predicate;
  friend bool operator==(const Filter&, const Filter&) = default;
};
struct LineageEmit {
  uint64_t origin = 0;
  LineageDirection direction = LineageDirection::Back;
  std::vector<LineageEntry> entries;
  friend bool operator==(const LineageEmit&, const LineageEmit&) = default;
};
struct AggregateCount {
  NodeBox input;
  std::optional<JoinKeyMode> group_by;
  friend bool operator==(const AggregateCount&, const AggregateCount&) = default;
};
struct AggregateNumeric {
  NodeBox input;
  std::optional<JoinKeyMode> group_by;
  std::string field_path;
  NumericAggregateKind kind = NumericAggregateKind::Sum;
  friend bool operator==(const AggregateNumeric&, const AggregateNumeric&) = default;
};
struct AggregateReduction {
  NodeBox input;
  std::optional<JoinKeyMode> group_by;
  std::string field_path;
  NumericReductionKind kind;
  friend bool operator==(const AggregateReduction&, const AggregateReduction&) = default;
};
struct AggregateDistinct {
  NodeBox input;
  std::optional<JoinKeyMode> group_by;
  std::string field_path;
  friend bool operator==(const AggregateDistinct&, const AggregateDistinct&) = default;
};
struct Window {
  NodeBox input;
  WindowSpec spec;
  friend bool operator==(const Window&, const Window&) = default;
};
struct HashJoin {
  NodeBox left;
  NodeBox right;
  JoinKeyMode key_mode;
  JoinKind kind = JoinKind::Inner;
  JoinStrategy strategy = JoinStrategy::HashBroadcast;
  // Carried for the plan's encoding only; no join consults it.
  base::Duration watermark;
  friend bool operator==(const HashJoin&, const HashJoin&) = default;
};
// An operator the planner did not lower; evaluating it fails.
struct NotYetImplemented {
  std::string detail;
  std::optional<NodeBox> input;
  friend bool operator==(const NotYetImplemented&, const NotYetImplemented&) = default;
};

using OperatorPlan =
    std::variant<AtRead, BetweenRead, LatestRead, Filter, LineageEmit, AggregateCount,
                 AggregateNumeric, AggregateReduction, AggregateDistinct, Window, HashJoin,
                 NotYetImplemented>;

struct OperatorNode {
  OperatorPlan op;
  std::vector<uint64_t> target_nodes;
  CostEstimate cost;

  OperatorNode() = default;
  // From any one operator: OperatorNode(AtRead{5, SeqNum(300)}).
  template <class T>
    requires base::kIsAlternative<std::remove_cvref_t<T>, OperatorPlan>
  OperatorNode(T&& op) : op(std::forward<T>(op)) {}  // NOLINT: implicit by design

  // An independent deep copy (the copy constructor does the same).
  [[nodiscard]] OperatorNode clone() const { return *this; }
  // `OperatorNode { operator: AtRead { origin: 5, seq: SeqNum(300) }, target_nodes: [],
  // cost: CostEstimate { bandwidth_bytes: 0, latency_ms: 0 } }`.
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const OperatorNode&, const OperatorNode&) = default;
};

struct ExecutionPlan {
  OperatorNode root;
  // The plan's own estimate: no operator reads it, but it is encoded and so
  // takes part in the cache fingerprint.
  CostEstimate cost;

  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const ExecutionPlan&, const ExecutionPlan&) = default;
};

}  // namespace zav::ulbrin
