// Shard groups: a map-reduce pattern over workflow tasks. `fan_out` submits
// every shard; `try_join_with` decides from the folded state whether the
// reduce task can be submitted now. Neither keeps state between calls, so a
// join can be retried after every shard change and says the same until the
// state moves.
//
// Both return without waiting for the fold: a join right after a fan-out
// sees the shards missing and reports pending, and two joins made before
// the fold has applied the first one's submit both submit (the second
// resets the reduce record). A caller that needs one submission waits for
// the returned seq before joining again.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mirvan/workflow/adapter.h"

namespace zav::mirvan {

// A plain value owned by the caller.
struct ShardGroup {
  // When present, every shard and the reduce are linked under it.
  std::optional<uint64_t> parent;
  // Results follow this order; duplicates are kept.
  std::vector<uint64_t> shards;
  uint64_t reduce = 0;
};

struct JoinResult {
  enum class Kind : uint8_t { Submitted, AlreadySubmitted, Pending, Failed };

  Kind kind = Kind::Pending;
  uint64_t seq = 0;              // Submitted: the last event appended for the reduce
  std::vector<uint64_t> failed;  // Failed: the failed shards, in `shards` order

  friend bool operator==(const JoinResult&, const JoinResult&) = default;
};

// "submitted", "already_submitted", "pending", "failed".
[[nodiscard]] std::string_view to_string(JoinResult::Kind kind);

// Submits each shard in order, each followed by its link when the group has
// a parent. The log seq of the last event appended (0 when there are no
// shards); the first failing command's error, leaving what was appended.
[[nodiscard]] base::Result<uint64_t, MirvanAdapterError> fan_out(const WorkflowAdapter& adapter,
                                                                 const ShardGroup& group);
// Already submitted when the reduce has a record; else failed when any
// shard is failed; else submits the reduce (and its link) when every shard
// is done (at once for no shards); else pending.
[[nodiscard]] base::Result<JoinResult, MirvanAdapterError> try_join_with(const WorkflowAdapter& adapter,
                                                                         const ShardGroup& group);

}  // namespace zav::mirvan
