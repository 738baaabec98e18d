// ZuraError: the one error of the query engine. Every operator and the
// executor return it; its text is the message a caller shows, word for
// word, and `binding_kind` is the kind string the Python layer reports.
//
// Raised here: PlannerError (executor, filter, windows), JoinMemoryExceeded
// (hash joins), QueryCancelled (row streams). The other variants belong to
// the vocabulary (walks, budgets, discovery, permissions) and are built by
// callers only.
//
// A value type; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/variant_traits.h"
#include "ulbrin/result_row.h"

namespace zav::ulbrin {

enum class BudgetMetric : uint8_t { MaxRows = 0, MaxDuration = 1, MaxBytesScanned = 2 };
[[nodiscard]] std::string_view budget_metric_name(BudgetMetric m);

enum class ZuraErrorKind : uint8_t {
  HistoricalRangeUnavailable = 0,
  LineageMaxDepthExceeded = 1,
  LineageCycleDetected = 2,
  JoinMemoryExceeded = 3,
  QueryBudgetExceeded = 4,
  PartialResult = 5,
  PlannerError = 6,
  ExecutorError = 7,
  NoCapableHolder = 8,
  AmbiguousDiscovery = 9,
  QueryCancelled = 10,
  Unauthorized = 11,
};

class ZuraError {
 public:
  struct HistoricalRangeUnavailable {
    uint64_t origin = 0;
    SeqRange requested;
    std::vector<SeqRange> available;
    friend bool operator==(const HistoricalRangeUnavailable&, const HistoricalRangeUnavailable&) = default;
  };
  struct LineageMaxDepthExceeded {
    uint64_t origin = 0;
    uint32_t max_depth = 0;
    friend bool operator==(const LineageMaxDepthExceeded&, const LineageMaxDepthExceeded&) = default;
  };
  struct LineageCycleDetected {
    uint64_t origin = 0;
    std::vector<uint64_t> cycle;  // the origins on the cycle
    friend bool operator==(const LineageCycleDetected&, const LineageCycleDetected&) = default;
  };
  struct JoinMemoryExceeded {
    uint64_t threshold = 0;  // bytes
    std::string context;
    friend bool operator==(const JoinMemoryExceeded&, const JoinMemoryExceeded&) = default;
  };
  struct QueryBudgetExceeded {
    BudgetMetric metric = BudgetMetric::MaxRows;
    uint64_t used = 0;
    uint64_t limit = 0;
    friend bool operator==(const QueryBudgetExceeded&, const QueryBudgetExceeded&) = default;
  };
  struct PartialResult {
    std::vector<ResultRow> rows;
    std::string reason;
    std::string note;  // carried, shown in no text
    friend bool operator==(const PartialResult&, const PartialResult&) = default;
  };
  struct PlannerError {
    std::string text;
    friend bool operator==(const PlannerError&, const PlannerError&) = default;
  };
  struct ExecutorError {
    uint64_t node = 0;
    std::string detail;
    friend bool operator==(const ExecutorError&, const ExecutorError&) = default;
  };
  struct NoCapableHolder {
    uint64_t origin = 0;
    std::string requirement;
    friend bool operator==(const NoCapableHolder&, const NoCapableHolder&) = default;
  };
  struct AmbiguousDiscovery {
    std::vector<uint64_t> matches;  // the origins that match
    std::string detail;
    friend bool operator==(const AmbiguousDiscovery&, const AmbiguousDiscovery&) = default;
  };
  struct QueryCancelled {
    friend bool operator==(const QueryCancelled&, const QueryCancelled&) = default;
  };
  struct Unauthorized {
    friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
  };

  using Variant = std::variant<HistoricalRangeUnavailable, LineageMaxDepthExceeded,
                               LineageCycleDetected, JoinMemoryExceeded, QueryBudgetExceeded,
                               PartialResult, PlannerError, ExecutorError, NoCapableHolder,
                               AmbiguousDiscovery, QueryCancelled, Unauthorized>;

  template <class T>
    requires base::kIsAlternative<std::remove_cvref_t<T>, Variant>
  ZuraError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

  [[nodiscard]] static ZuraError planner(std::string text) { return PlannerError{std::move(text)}; }
  [[nodiscard]] static ZuraError cancelled() { return QueryCancelled{}; }

  [[nodiscard]] ZuraErrorKind kind() const noexcept { return static_cast<ZuraErrorKind>(v_.index()); }
  [[nodiscard]] const Variant& value() const noexcept { return v_; }
  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }

  // "no holder for chain 0x1f seq range SeqNum(5)..SeqNum(9) (available: [])", ...
  [[nodiscard]] std::string to_string() const;
  // "historical_range_unavailable", ..., "query_cancelled"; Unauthorized is "unknown".
  [[nodiscard]] std::string_view binding_kind() const noexcept;

  friend bool operator==(const ZuraError&, const ZuraError&) = default;

 private:
  Variant v_;
};

}  // namespace zav::ulbrin
