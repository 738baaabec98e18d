// Catch-up between a leader and a replica: the leader reads a batch for a
// sync request, the replica appends a response with a seq guard and makes
// it durable. Neither retries nor sends; the runtime decides.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "pelox/file.h"
#include "rt/task.h"
#include "zura/node/replication_dispatch.h"

namespace zav::pelox {

namespace replication = zura::replication;

// Largest encoded event (payload + 12) a leader ships, and the budget of a
// request that asks for 0 or for more.
inline constexpr uint64_t kHardCeilingBytes = 64ull << 20;
inline constexpr uint64_t kBackgroundBatchBytes = 4ull << 20;
inline constexpr uint32_t kCatchupRequestBytes = 256u << 10;

struct SyncRefusal {
  replication::SyncNackReason reason;
  std::string detail;
  uint64_t first_retained_seq = 0;
};

enum class ApplyErrorKind : uint8_t { ChannelMismatch, NonContiguous, FromSeqMismatch, Stale, Gap, Storage };

struct ApplyError {
  ApplyErrorKind kind;
  uint64_t gap_seq = 0;  // Gap: the response's first seq
  std::string message;   // Storage
};

[[nodiscard]] base::Result<replication::SyncResponse, SyncRefusal> handle_sync_request(
    const PeloxFile& file, const replication::SyncRequest& request, const replication::ChannelId& channel);

// Blocking: the append and the durable sync may touch the disk. The value is
// the file's next seq afterwards.
[[nodiscard]] base::Result<uint64_t, ApplyError> apply_sync_response(const PeloxFile& file,
                                                                     const replication::ChannelId& channel,
                                                                     const replication::SyncResponse& response);

// Runs apply_sync_response on the calling runtime's blocking pool.
[[nodiscard]] rt::Task<base::Result<uint64_t, ApplyError>> apply_sync_response_async(
    PeloxFile file, replication::ChannelId channel, replication::SyncResponse response);

}  // namespace zav::pelox
