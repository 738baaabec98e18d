// Tumbling windows on the sequence number: bucket = seq / size, one row per
// non-empty bucket in ascending order, with origin 0, seq = the bucket's
// start and a WindowBoundary payload: start, end (start + size, saturating),
// the row count, then each row (origin, seq, payload length, payload),
// sorted by (seq, origin) with ties kept in input order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/compact_reader.h"
#include "base/error.h"
#include "ulbrin/error.h"
#include "ulbrin/plan.h"
#include "ulbrin/result_row.h"

namespace zav::ulbrin {

struct WindowBoundary {
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
  std::vector<ResultRow> rows;
  friend bool operator==(const WindowBoundary&, const WindowBoundary&) = default;
};

// Size 0 fails with the planner error "Window size must be >= 1".
[[nodiscard]] base::Result<std::vector<ResultRow>, ZuraError> execute_window(std::vector<ResultRow> rows,
                                                                             const WindowSpec& spec);

// Bytes after a complete payload are ignored; a forged row count reserves
// nothing the payload cannot hold.
[[nodiscard]] base::Result<WindowBoundary, base::CompactError> decode_window_boundary(
    std::span<const uint8_t> payload);

}  // namespace zav::ulbrin
