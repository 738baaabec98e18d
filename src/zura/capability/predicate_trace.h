// Traced predicate evaluation and the debug report built from traces.
//
// A trace records every clause the planned evaluation actually evaluated:
// its label, its value and the traces of the operands it evaluated, in
// evaluation order (operands skipped by short-circuiting have none). The
// labels are a fixed contract, parsed by the C layer to redact metadata:
//
//   Exists(hardware.gpu)               Equals(software.os=linux)
//   NumericAtLeast(k >= 16)            NumericAtMost(k <= 0.5)
//   NumericInRange(k in [16, 24])      SemverAtLeast(k >= 1.2)
//   SemverAtMost(k <= 2)               SemverCompatible(k ~= 1.2.0)
//   StringPrefix(k starts with "x")    StringMatches(k contains "x")
//   MetadataExists(m)                  MetadataEquals(m=v)
//   MetadataMatches(m contains "x")    MetadataNumericAtLeast(m >= 3)
//   And(2 clauses)   Or(0 clauses)     Not
//
// Values go in as they are; the marked patterns and prefixes in the quoted
// form; floats in plain decimal with the fewest digits that read back (16,
// 0.1, 0.0000001, -0, inf, NaN); the clause count counts every operand.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zav::zura {

class Predicate;
class PredicateContext;

// A value type; not thread-safe. Destroying a deep trace does not recurse.
struct ClauseTrace {
  std::string label;
  bool result = false;
  std::vector<ClauseTrace> children;

  ClauseTrace() = default;
  ClauseTrace(std::string label, bool result, std::vector<ClauseTrace> children = {})
      : label(std::move(label)), result(result), children(std::move(children)) {}
  ClauseTrace(const ClauseTrace&) = default;
  ClauseTrace(ClauseTrace&&) noexcept = default;
  ClauseTrace& operator=(const ClauseTrace&) = default;
  ClauseTrace& operator=(ClauseTrace&&) noexcept = default;
  ~ClauseTrace();

  friend bool operator==(const ClauseTrace&, const ClauseTrace&) = default;
};

struct ClauseStats {
  std::string label;
  uint64_t evaluated = 0;
  uint64_t matched = 0;
  friend bool operator==(const ClauseStats&, const ClauseStats&) = default;
};

using ClauseStatsMap = std::map<std::string, ClauseStats, std::less<>>;

// The label of one clause (its own, not its operands').
[[nodiscard]] std::string clause_label(const Predicate& p);

// Adds the trace's clauses, pre-order, into `stats`: one entry per distinct
// label, shared by equal labels wherever they stand.
void accumulate_trace(const ClauseTrace& trace, ClauseStatsMap& stats);

// Counters over many candidates. Not thread-safe.
struct PredicateDebugReport {
  uint64_t total_candidates = 0;
  uint64_t matched = 0;
  ClauseStatsMap clause_stats;

  // Evaluates one candidate with a trace and folds it in.
  void add_candidate(const Predicate& p, const PredicateContext& ctx);
};

}  // namespace zav::zura
