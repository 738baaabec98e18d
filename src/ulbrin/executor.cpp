#include "ulbrin/executor.h"

#include <limits>

#include "base/clock.h"
#include "base/siphash.h"
#include "ulbrin/aggregate.h"
#include "ulbrin/join.h"
#include "ulbrin/lineage.h"
#include "ulbrin/plan_codec.h"
#include "ulbrin/row_view.h"
#include "ulbrin/window.h"

namespace zav::ulbrin {
namespace {

using Rows = base::Result<std::vector<ResultRow>, ZuraError>;

struct Evaluate {
  const ChainReader& reader;

  Rows operator()(const AtRead& o) const {
    std::vector<ResultRow> out;
    if (auto payload = reader.read_one(o.origin, o.seq)) out.push_back(ResultRow{o.origin, o.seq, std::move(*payload)});
    return out;
  }
  Rows operator()(const BetweenRead& o) const { return reader.read_range(o.origin, o.start, o.end); }
  Rows operator()(const LatestRead& o) const {
    std::vector<ResultRow> out;
    if (auto tip = reader.latest_seq(o.origin)) {
      if (auto payload = reader.read_one(o.origin, *tip)) out.push_back(ResultRow{o.origin, *tip, std::move(*payload)});
    }
    return out;
  }
  Rows operator()(const Filter& o) const {
    auto rows = input(*o.input);
    if (!rows) return rows;
    return execute_filter(std::move(*rows), o.predicate);
  }
  Rows operator()(const LineageEmit& o) const { return execute_lineage_emit(o); }
  Rows operator()(const AggregateCount& o) const {
    auto rows = input(*o.input);
    if (!rows) return rows;
    return execute_aggregate_count(std::move(*rows), o.group_by);
  }
  Rows operator()(const AggregateNumeric& o) const {
    auto rows = input(*o.input);
    if (!rows) return rows;
    return execute_aggregate_numeric(std::move(*rows), o.group_by, o.field_path, o.kind);
  }
  Rows operator()(const AggregateReduction& o) const {
    auto rows = input(*o.input);
    if (!rows) return rows;
    return execute_aggregate_reduction(std::move(*rows), o.group_by, o.field_path, o.kind);
  }
  Rows operator()(const AggregateDistinct& o) const {
    auto rows = input(*o.input);
    if (!rows) return rows;
    return execute_aggregate_distinct(*rows, o.group_by, o.field_path);
  }
  Rows operator()(const Window& o) const {
    auto rows = input(*o.input);
    if (!rows) return rows;
    return execute_window(std::move(*rows), o.spec);
  }
  Rows operator()(const HashJoin& o) const {
    auto left = input(*o.left);
    if (!left) return left;
    auto right = input(*o.right);
    if (!right) return right;
    return execute_join(std::move(*left), std::move(*right), o.key_mode, o.kind, o.strategy);
  }
  Rows operator()(const NotYetImplemented& o) const {
    return base::fail(ZuraError::planner("operator not yet implemented: " + o.detail));
  }

  Rows input(const OperatorNode& node) const { return collect_operator_rows(node, reader); }
};

}  // namespace

Rows collect_operator_rows(const OperatorNode& node, const ChainReader& reader) {
  return std::visit(Evaluate{reader}, node.op);
}

uint64_t plan_fingerprint(std::span<const uint8_t> encoded_plan) {
  return base::SipHasher13().write_length_prefixed(encoded_plan).finish();
}

uint64_t cached_size_estimate(const std::vector<ResultRow>& rows) {
  uint64_t total = 0;
  for (const ResultRow& r : rows) {
    const uint64_t add = uint64_t{r.payload.size()} + 40;
    total = total > std::numeric_limits<uint64_t>::max() - add ? std::numeric_limits<uint64_t>::max() : total + add;
  }
  return total;
}

LocalZuraQueryExecutor::LocalZuraQueryExecutor(std::shared_ptr<const ChainReader> reader,
                                               std::shared_ptr<ResultCache> cache)
    : reader_(std::move(reader)), cache_(std::move(cache)) {}

base::Result<QueryHandle, ZuraError> LocalZuraQueryExecutor::execute_with(ExecutionPlan plan,
                                                                          ExecuteOptions options) const {
  auto take_id = [this] { return next_query_id_.fetch_add(1, std::memory_order_relaxed); };
  if (!cache_ || options.bypass_cache) {
    const uint64_t id = take_id();
    auto rows = collect_operator_rows(plan.root, *reader_);
    if (!rows) return base::fail(std::move(rows.error()));
    return QueryHandle(id, std::move(*rows));
  }
  // The epoch is read before any row, so an entry never holds rows older
  // than the epoch it is filed under.
  const CacheKey key{plan_fingerprint(encode_plan(plan)), reader_->epoch()};
  if (auto hit = cache_->get(key)) return QueryHandle(take_id(), std::move(hit->rows));
  auto rows = collect_operator_rows(plan.root, *reader_);
  if (!rows) return base::fail(std::move(rows.error()));
  cache_->insert(key, CachedResult{*rows, base::mono_now(), options.cache_policy, cached_size_estimate(*rows)});
  return QueryHandle(take_id(), std::move(*rows));
}

}  // namespace zav::ulbrin
