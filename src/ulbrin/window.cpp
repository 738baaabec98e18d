#include "ulbrin/window.h"

#include <algorithm>
#include <limits>
#include <map>

#include "base/compact_writer.h"

namespace zav::ulbrin {

base::Result<std::vector<ResultRow>, ZuraError> execute_window(std::vector<ResultRow> rows, const WindowSpec& spec) {
  if (spec.size == 0) return base::fail(ZuraError::planner("Window size must be >= 1"));
  std::map<uint64_t, std::vector<ResultRow>> buckets;
  for (ResultRow& row : rows) buckets[row.seq.value / spec.size].push_back(std::move(row));

  std::vector<ResultRow> out;
  out.reserve(buckets.size());
  for (auto& [index, bucket] : buckets) {
    std::stable_sort(bucket.begin(), bucket.end(), [](const ResultRow& a, const ResultRow& b) {
      return a.seq != b.seq ? a.seq < b.seq : a.origin < b.origin;
    });
    // index * size <= seq, so the start cannot overflow.
    const uint64_t start = index * spec.size;
    const uint64_t end = start > std::numeric_limits<uint64_t>::max() - spec.size
                             ? std::numeric_limits<uint64_t>::max()
                             : start + spec.size;
    ResultRow row;
    row.seq = SeqNum(start);
    size_t bytes = 32;
    for (const ResultRow& r : bucket) bytes += r.payload.size() + 21;
    row.payload.reserve(bytes);
    base::compact::Writer w(row.payload);
    w.u64(start);
    w.u64(end);
    w.seq(bucket, encode_result_row);
    bucket.clear();
    out.push_back(std::move(row));
  }
  return out;
}

base::Result<WindowBoundary, base::CompactError> decode_window_boundary(std::span<const uint8_t> payload) {
  base::compact::Reader r(payload);
  auto start = r.u64();
  if (!start) return base::fail(start.error());
  auto end = r.u64();
  if (!end) return base::fail(end.error());
  auto rows = r.seq(decode_result_row);
  if (!rows) return base::fail(rows.error());
  return WindowBoundary{*start, *end, std::move(*rows)};
}

}  // namespace zav::ulbrin
