// The structural debug texts of plans: `Name { field: value, ... }`, unit
// variants by their bare names, texts quoted, child nodes by their own text.
#include <fmt/format.h>

#include "base/text_debug.h"
#include "base/text_float.h"
#include "base/text_quote.h"
#include "ulbrin/plan.h"

namespace zav::ulbrin {
namespace {

using base::DebugStruct;

std::string num(uint64_t v) { return std::to_string(v); }

std::string cost_text(const CostEstimate& c) {
  return DebugStruct("CostEstimate")
      .field("bandwidth_bytes", num(c.bandwidth_bytes))
      .field("latency_ms", num(c.latency_ms))
      .finish();
}

std::string key_mode_text(const JoinKeyMode& m) {
  switch (m.kind) {
    case JoinKeyMode::Kind::Origin: return "Origin";
    case JoinKeyMode::Kind::Seq: return "Seq";
    case JoinKeyMode::Kind::OriginSeq: return "OriginSeq";
    case JoinKeyMode::Kind::Field: return base::debug_tuple("Field", {base::quoted_form(m.path)});
  }
  return {};
}

std::string group_text(const std::optional<JoinKeyMode>& g) {
  return g ? base::debug_some(key_mode_text(*g)) : std::string(base::kDebugNone);
}

std::string reduction_text(const NumericReductionKind& k) {
  switch (k.kind) {
    case NumericReductionKind::Kind::Min: return "Min";
    case NumericReductionKind::Kind::Max: return "Max";
    case NumericReductionKind::Kind::Percentile:
      return DebugStruct("Percentile").field("p", base::float_debug(k.p)).finish();
  }
  return {};
}

constexpr std::string_view kJoinKinds[] = {"Inner", "LeftOuter", "RightOuter", "FullOuter"};
constexpr std::string_view kStrategies[] = {"HashBroadcast", "SortMerge"};
constexpr std::string_view kDirections[] = {"Back", "Forward"};
constexpr std::string_view kNumericKinds[] = {"Sum", "Avg"};

std::string entry_text(const LineageEntry& e) {
  return DebugStruct("LineageEntry")
      .field("origin", num(e.origin))
      .field("depth", num(e.depth))
      .field("tip_seq", e.tip_seq ? base::debug_some(e.tip_seq->debug_string())
                                  : std::string(base::kDebugNone))
      .finish();
}

struct OperatorText {
  std::string operator()(const AtRead& o) const {
    return DebugStruct("AtRead").field("origin", num(o.origin)).field("seq", o.seq.debug_string()).finish();
  }
  std::string operator()(const BetweenRead& o) const {
    return DebugStruct("BetweenRead")
        .field("origin", num(o.origin))
        .field("start", o.start.debug_string())
        .field("end", o.end.debug_string())
        .finish();
  }
  std::string operator()(const LatestRead& o) const {
    return DebugStruct("LatestRead").field("origin", num(o.origin)).finish();
  }
  std::string operator()(const Filter& o) const {
    return DebugStruct("Filter")
        .field("input", o.input->debug_string())
        .field("predicate", o.predicate.debug_string())
        .finish();
  }
  std::string operator()(const LineageEmit& o) const {
    std::vector<std::string> entries;
    for (const LineageEntry& e : o.entries) entries.push_back(entry_text(e));
    return DebugStruct("LineageEmit")
        .field("origin", num(o.origin))
        .field("direction", kDirections[static_cast<size_t>(o.direction)])
        .field("entries", base::debug_list(entries))
        .finish();
  }
  std::string operator()(const AggregateCount& o) const {
    return DebugStruct("AggregateCount")
        .field("input", o.input->debug_string())
        .field("group_by", group_text(o.group_by))
        .finish();
  }
  std::string operator()(const AggregateNumeric& o) const {
    return DebugStruct("AggregateNumeric")
        .field("input", o.input->debug_string())
        .field("group_by", group_text(o.group_by))
        .field("field_path", base::quoted_form(o.field_path))
        .field("kind", kNumericKinds[static_cast<size_t>(o.kind)])
        .finish();
  }
  std::string operator()(const AggregateReduction& o) const {
    return DebugStruct("AggregateReduction")
        .field("input", o.input->debug_string())
        .field("group_by", group_text(o.group_by))
        .field("field_path", base::quoted_form(o.field_path))
        .field("kind", reduction_text(o.kind))
        .finish();
  }
  std::string operator()(const AggregateDistinct& o) const {
    return DebugStruct("AggregateDistinct")
        .field("input", o.input->debug_string())
        .field("group_by", group_text(o.group_by))
        .field("field_path", base::quoted_form(o.field_path))
        .finish();
  }
  std::string operator()(const Window& o) const {
    return DebugStruct("Window")
        .field("input", o.input->debug_string())
        .field("spec", DebugStruct("TumblingSeq").field("size", num(o.spec.size)).finish())
        .finish();
  }
  std::string operator()(const HashJoin& o) const {
    return DebugStruct("HashJoin")
        .field("left", o.left->debug_string())
        .field("right", o.right->debug_string())
        .field("key_mode", key_mode_text(o.key_mode))
        .field("kind", kJoinKinds[static_cast<size_t>(o.kind)])
        .field("strategy", kStrategies[static_cast<size_t>(o.strategy)])
        .field("watermark", base::duration_debug(o.watermark))
        .finish();
  }
  std::string operator()(const NotYetImplemented& o) const {
    return DebugStruct("NotYetImplemented")
        .field("detail", base::quoted_form(o.detail))
        .field("input", o.input ? base::debug_some((*o.input)->debug_string())
                                : std::string(base::kDebugNone))
        .finish();
  }
};

}  // namespace

std::string OperatorNode::debug_string() const {
  std::vector<std::string> targets;
  for (uint64_t t : target_nodes) targets.push_back(num(t));
  return DebugStruct("OperatorNode")
      .field("operator", std::visit(OperatorText{}, op))
      .field("target_nodes", base::debug_list(targets))
      .field("cost", cost_text(cost))
      .finish();
}

std::string ExecutionPlan::debug_string() const {
  return DebugStruct("ExecutionPlan").field("root", root.debug_string()).field("cost", cost_text(cost)).finish();
}

}  // namespace zav::ulbrin
