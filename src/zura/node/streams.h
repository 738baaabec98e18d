// NodeStreams: stream control work waiting for the grant drainer (credit
// grants per (session, stream)), its wake-up, and the stream counters the
// drainer and the retransmit loop share.
//
// Safe for concurrent use; `pending_streams` is under its own mutex, held
// for one insert or one drain.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "base/socket_addr.h"
#include "zura/node/node_types.h"

namespace zav::zura {

class ZavSession;

// A credit grant owed to a peer for one inbound stream; a newer grant for
// the same key replaces the older.
struct PendingStreamGrant {
  base::SocketAddr addr;  // where the peer is reached now
  std::shared_ptr<ZavSession> session;
  uint64_t consumed = 0;
  uint64_t ack_seq = 0;
};

// Control packets and chunks sent successfully, and data packets resent.
enum StreamCounter : size_t {
  kGrantPackets,
  kGrantChunks,
  kNackPackets,
  kNackChunks,
  kResetPackets,
  kResetChunks,
  kRetransmits,  // data packets resent, by the loop or on a NACK
  kAckRangePackets,
  kAckRangeChunks,
  kStreamCounterCount,
};
static_assert(kStreamCounterCount == 9);

struct StreamCounters {
  std::array<std::atomic<uint64_t>, kStreamCounterCount> c{};
  [[nodiscard]] uint64_t get(StreamCounter i) const noexcept { return c[i].load(std::memory_order_relaxed); }
};

struct PendingStreams {
  std::mutex mu;
  absl::flat_hash_map<std::pair<uint64_t, uint64_t>, PendingStreamGrant> grants;  // under mu
};

struct NodeStreams {
  std::shared_ptr<PendingStreams> pending_streams = std::make_shared<PendingStreams>();
  std::shared_ptr<rt::Notify> stream_wakeup;
  // Raised when a credit grant arrives or credit is handed back, for
  // senders waiting on a full window.
  std::shared_ptr<rt::Notify> credit_wakeup;
  std::shared_ptr<StreamCounters> stream_counters = std::make_shared<StreamCounters>();
};

}  // namespace zav::zura
