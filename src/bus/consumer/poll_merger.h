// Poll merging: one read of every selected shard, merged, filtered,
// optionally ordered by insertion time, cut to the limit, with the cursor
// that resumes exactly where the result stops.
//
// A poll never fails because one shard did: a shard whose read fails, or
// whose ids would change form, is left out, keeps its position and is named
// in `skipped_shards`. Only an unreadable cursor fails the poll.
//
// PollMerger is immutable and safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "bus/adapter.h"
#include "bus/consumer/consumer_error.h"
#include "bus/consumer/filter.h"

namespace zav::bus {

enum class PollOrdering : uint8_t { None = 0, InsertionTs = 1 };

struct ConsumeRequest {
  size_t limit = 0;
  std::optional<std::string> cursor;
  std::optional<Filter> filter;
  PollOrdering ordering = PollOrdering::None;
  std::optional<std::vector<uint16_t>> shards;
};

struct ConsumeResponse {
  std::vector<StoredEvent> events;
  std::optional<std::string> next_id;
  bool has_more = false;
  std::vector<uint16_t> stalled_shards;
  std::vector<uint16_t> skipped_shards;
  bool per_shard_limit_capped = false;
};

inline constexpr size_t kMaxPerShardLimit = 10'000;

class PollMerger {
 public:
  PollMerger(std::vector<uint16_t> shard_ids, std::shared_ptr<Adapter> adapter)
      : shard_ids_(std::move(shard_ids)), adapter_(std::move(adapter)) {}

  // Yields the merged response or InvalidCursor. The shard reads run
  // together on the calling task; cancelling the poll cancels them.
  // `self` must be this merger (it keeps the merger alive meanwhile).
  static Task<base::Result<ConsumeResponse, ConsumerError>> poll(std::shared_ptr<const PollMerger> self,
                                                                 ConsumeRequest request);

  [[nodiscard]] const std::vector<uint16_t>& shard_ids() const { return shard_ids_; }

 private:
  std::vector<uint16_t> shard_ids_;
  std::shared_ptr<Adapter> adapter_;
};

// Before, in the order InsertionTs polls return: smaller insertion_ts, then
// smaller shard_id, then the earlier id by compare_stream_ids.
[[nodiscard]] bool merge_order_before(const StoredEvent& a, const StoredEvent& b);

}  // namespace zav::bus
