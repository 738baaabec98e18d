#include "ulbrin/error.h"

#include <fmt/format.h>

#include "base/text_debug.h"

namespace zav::ulbrin {
namespace {

constexpr std::string_view kBindingKinds[] = {
    "historical_range_unavailable", "lineage_max_depth_exceeded", "lineage_cycle_detected",
    "join_memory_exceeded", "query_budget_exceeded", "partial_result", "planner_error",
    "executor_error", "no_capable_holder", "ambiguous_discovery", "query_cancelled", "unknown"};
static_assert(std::size(kBindingKinds) == std::variant_size_v<ZuraError::Variant>);

std::string ranges_text(const std::vector<SeqRange>& ranges) {
  std::string out = "[";
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) out += ", ";
    out += ranges[i].debug_string();
  }
  out += "]";
  return out;
}

}  // namespace

std::string_view budget_metric_name(BudgetMetric m) {
  switch (m) {
    case BudgetMetric::MaxRows: return "MaxRows";
    case BudgetMetric::MaxDuration: return "MaxDuration";
    case BudgetMetric::MaxBytesScanned: return "MaxBytesScanned";
  }
  return "MaxRows";
}

std::string_view ZuraError::binding_kind() const noexcept { return kBindingKinds[v_.index()]; }

std::string ZuraError::to_string() const {
  using base::hex_id;
  struct Render {
    std::string operator()(const HistoricalRangeUnavailable& e) const {
      return fmt::format("no holder for chain {} seq range {} (available: {})", hex_id(e.origin),
                         e.requested.debug_string(), ranges_text(e.available));
    }
    std::string operator()(const LineageMaxDepthExceeded& e) const {
      return fmt::format("lineage walk for {} exceeded max_depth={}", hex_id(e.origin), e.max_depth);
    }
    std::string operator()(const LineageCycleDetected& e) const {
      return fmt::format("lineage cycle detected starting at {}; cycle length={}", hex_id(e.origin),
                         e.cycle.size());
    }
    std::string operator()(const JoinMemoryExceeded& e) const {
      return fmt::format("join memory exceeded threshold={} bytes for {}", e.threshold, e.context);
    }
    std::string operator()(const QueryBudgetExceeded& e) const {
      return fmt::format("query budget exceeded ({}): used={} limit={}", budget_metric_name(e.metric),
                         e.used, e.limit);
    }
    std::string operator()(const PartialResult& e) const {
      return fmt::format("partial result: {} ({} rows)", e.reason, e.rows.size());
    }
    std::string operator()(const PlannerError& e) const { return "planner error: " + e.text; }
    std::string operator()(const ExecutorError& e) const {
      return fmt::format("executor error on node {}: {}", hex_id(e.node), e.detail);
    }
    std::string operator()(const NoCapableHolder& e) const {
      return fmt::format("no node holds chain {} matching the requirement: {}", hex_id(e.origin),
                         e.requirement);
    }
    std::string operator()(const AmbiguousDiscovery& e) const {
      return fmt::format("discovered predicate is ambiguous ({} origins match): {}", e.matches.size(),
                         e.detail);
    }
    std::string operator()(const QueryCancelled&) const { return "query cancelled"; }
    std::string operator()(const Unauthorized&) const {
      return "caller is not authorized to read one of the chains in this query";
    }
  };
  return std::visit(Render{}, v_);
}

}  // namespace zav::ulbrin
