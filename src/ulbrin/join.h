// Joins of two complete inputs on a key, and the joined-row payload.
//
// Every output row has origin 0, seq 0 and a JoinedRowPayload: the left
// source row, then the right one, each 00 when absent or 01 followed by
// origin, seq, payload length and payload (a left row 5/300/"ab" with no
// right row is 01 05 AC 02 02 61 62 00). The row from the operator's left
// input is always on the left.
//
// Keys are byte strings compared whole: Origin and Seq as 8 bytes
// little-endian, OriginSeq as both (16), Field as the string projection of
// the path ("origin", "seq" and "origin,seq" map to the intrinsic keys).
// Sort-merge orders keys byte-wise, so origin 256 sorts before origin 1.
//
// The hash strategies build a table from one side (left for Inner and
// LeftOuter, right for RightOuter and FullOuter), charging key length +
// payload length + 64 per keyed row; past 256 MiB the join fails with
// "join_memory_exceeded". Their unmatched build rows come out in the
// table's order, which is not defined. Sort-merge has no such limit.
//
// Plain functions; they own their inputs and share nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/compact_reader.h"
#include "base/error.h"
#include "ulbrin/error.h"
#include "ulbrin/plan.h"
#include "ulbrin/result_row.h"

namespace zav::ulbrin {

inline constexpr uint64_t kJoinMemoryThreshold = 268435456;
inline constexpr std::string_view kJoinMemoryContext = "broadcast-hash";

struct JoinedRowPayload {
  std::optional<ResultRow> left;
  std::optional<ResultRow> right;
  friend bool operator==(const JoinedRowPayload&, const JoinedRowPayload&) = default;
};

using JoinResult = base::Result<std::vector<ResultRow>, ZuraError>;

// The key bytes of a row, or nothing when it has no such key.
[[nodiscard]] std::optional<std::string> try_encode_join_key(const ResultRow& row, const JoinKeyMode& mode);

// The joined row. The compact writer cannot fail, so neither can this.
[[nodiscard]] ResultRow encode_joined_row(const ResultRow* left, const ResultRow* right);
// Bytes after a complete payload are ignored.
[[nodiscard]] base::Result<JoinedRowPayload, base::CompactError> decode_joined_row(
    std::span<const uint8_t> payload);

[[nodiscard]] JoinResult sort_merge_join(std::vector<ResultRow> left, std::vector<ResultRow> right,
                                         const JoinKeyMode& mode, JoinKind kind);
// `build_limit` is the build side's budget in bytes (tests lower it).
[[nodiscard]] JoinResult hash_join_one_sided(std::vector<ResultRow> build, std::vector<ResultRow> probe,
                                             const JoinKeyMode& mode, bool keep_unmatched_build,
                                             bool build_is_right, uint64_t build_limit = kJoinMemoryThreshold);
[[nodiscard]] JoinResult hash_join_full_outer(std::vector<ResultRow> left, std::vector<ResultRow> right,
                                              const JoinKeyMode& mode, uint64_t build_limit = kJoinMemoryThreshold);

// The join the operator asks for: its kind and strategy pick the routine.
[[nodiscard]] JoinResult execute_join(std::vector<ResultRow> left, std::vector<ResultRow> right,
                                      const JoinKeyMode& mode, JoinKind kind, JoinStrategy strategy);

}  // namespace zav::ulbrin
