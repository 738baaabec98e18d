// Small helpers shared by the query engine tests: rows, plan builders, hex.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "support/seed.h"
#include "ulbrin/plan.h"
#include "ulbrin/result_row.h"
#include "zura/capability/predicate.h"

namespace zav::ulbrin::test {

using zura::Predicate;

inline ResultRow row(uint64_t origin, uint64_t seq, std::string_view payload = {}) {
  return ResultRow{origin, SeqNum(seq), std::vector<uint8_t>(payload.begin(), payload.end())};
}

inline std::string hex(std::span<const uint8_t> b) { return base::hex::encode(b); }
inline std::vector<uint8_t> unhex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  auto b = base::hex::decode(digits);
  EXPECT_TRUE(b.has_value()) << text;
  return b ? *b : std::vector<uint8_t>{};
}
inline std::string text_of(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Leaves over the fields of a row view (axis brimholt).
inline zura::TagKey field(std::string name) { return {zura::TaxonomyAxis::Brimholt, std::move(name)}; }
inline Predicate field_eq(std::string name, std::string value) {
  return Predicate::Equals{field(std::move(name)), std::move(value)};
}

inline OperatorNode at(uint64_t origin, uint64_t seq) { return AtRead{origin, SeqNum(seq)}; }
inline OperatorNode between(uint64_t origin, uint64_t start, uint64_t end) {
  return BetweenRead{origin, SeqNum(start), SeqNum(end)};
}
inline OperatorNode latest(uint64_t origin) { return LatestRead{origin}; }
inline OperatorNode filter(OperatorNode input, const Predicate& p) { return Filter{std::move(input), p.to_wire()}; }
inline OperatorNode join(OperatorNode l, OperatorNode r, JoinKeyMode mode, JoinKind kind, JoinStrategy strategy) {
  return HashJoin{std::move(l), std::move(r), std::move(mode), kind, strategy, {}};
}
inline ExecutionPlan plan(OperatorNode root) { return ExecutionPlan{std::move(root), {}}; }

using zav::testing::test_seed;

}  // namespace zav::ulbrin::test
