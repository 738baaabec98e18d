// LocalZuraQueryExecutor: runs one plan against a chain reader, bottom-up
// and in memory, and hands back the finished rows as a stream.
//
// Every operator materialises its whole output before its parent runs;
// inputs are evaluated depth-first, left before right, and the first error
// anywhere ends the query with no rows. The executor enforces no budget on
// rows, time or bytes and checks no read permission.
//
// With a result cache, a plan is looked up under (SipHash-1-3 with a zero
// key over the 8-byte little-endian length of its encoding and the
// encoding, the reader's epoch); a hit never touches the reader, a miss
// stores a copy of the rows on success. Because the epoch is the reader's,
// which moves on every append, no cached answer outlives a write.
//
// Safe for concurrent use: executions may run at once on several threads,
// sharing the query-id counter and the cache; the reader serialises its own
// reads, so one plan that reads several times may see appends in between.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "ulbrin/chain_reader.h"
#include "ulbrin/error.h"
#include "ulbrin/plan.h"
#include "ulbrin/result_cache.h"
#include "ulbrin/row_stream.h"

namespace zav::ulbrin {

struct ExecuteOptions {
  bool bypass_cache = false;
  CachePolicy cache_policy = CachePolicy::time_bound(base::Duration::from_secs(5));
};

// What a successful execution returns. Confined to one thread at a time;
// `cancel` may be called from any thread holding a copy of the flag.
class QueryHandle {
 public:
  QueryHandle(uint64_t query_id, std::vector<ResultRow> rows)
      : cancelled_(std::make_shared<std::atomic<bool>>(false)),
        query_id_(query_id),
        rows_(stream_from_vec(std::move(rows), cancelled_)) {}

  [[nodiscard]] uint64_t query_id() const noexcept { return query_id_; }
  [[nodiscard]] RowStream& rows() noexcept { return rows_; }
  // From the next poll on, every remaining item is "query cancelled".
  void cancel() noexcept { cancelled_->store(true, std::memory_order_relaxed); }
  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& cancelled() const noexcept { return cancelled_; }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
  uint64_t query_id_;
  RowStream rows_;
};

class LocalZuraQueryExecutor {
 public:
  // Without a cache every execution reads.
  explicit LocalZuraQueryExecutor(std::shared_ptr<const ChainReader> reader,
                                  std::shared_ptr<ResultCache> cache = nullptr);

  // Runs the whole plan before returning. Query ids start at 1: an uncached
  // execution takes one before evaluating, a cached one only on a hit or a
  // successful miss.
  [[nodiscard]] base::Result<QueryHandle, ZuraError> execute_with(ExecutionPlan plan,
                                                                  ExecuteOptions options = {}) const;

  [[nodiscard]] const std::shared_ptr<const ChainReader>& reader() const noexcept { return reader_; }
  [[nodiscard]] const std::shared_ptr<ResultCache>& cache() const noexcept { return cache_; }

 private:
  std::shared_ptr<const ChainReader> reader_;
  mutable std::atomic<uint64_t> next_query_id_{1};
  std::shared_ptr<ResultCache> cache_;
};

// The recursive evaluator: the complete rows of `node`.
[[nodiscard]] base::Result<std::vector<ResultRow>, ZuraError> collect_operator_rows(const OperatorNode& node,
                                                                                   const ChainReader& reader);

// The cache fingerprint of an encoded plan.
[[nodiscard]] uint64_t plan_fingerprint(std::span<const uint8_t> encoded_plan);

// What a result is charged in the cache: each row's payload plus 40 bytes.
[[nodiscard]] uint64_t cached_size_estimate(const std::vector<ResultRow>& rows);

}  // namespace zav::ulbrin
