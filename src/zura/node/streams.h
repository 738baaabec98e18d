// NodeStreams: stream control work waiting for the grant drainer (credit
// grants per (session, stream)), its wake-up, and the stream counters the
// drainer and the retransmit loop share.
//
// Grants are coalesced. A data packet does not earn a grant of its own: the
// receive path records what the stream has consumed, and a grant leaves at
// once only when a quarter of the window has been consumed since the last
// one (or the sender is resending what we already have); otherwise it waits
// at most `kGrantDelay`, so a burst is answered by a few grants and a lone
// packet still gets its credit back soon. A grant that leaves takes every
// other grant owed to the same session along in its packet.
//
// Safe for concurrent use; `pending_streams` is under its own mutex, held
// for one insert or one drain.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "base/clock.h"
#include "base/duration.h"
#include "base/socket_addr.h"
#include "zura/node/node_types.h"

namespace zav::zura {

class ZavSession;
class StreamState;

// The longest a grant owed for received data waits for company.
inline constexpr base::Duration kGrantDelay = base::Duration::from_millis(1);

using StreamKey = std::pair<uint64_t, uint64_t>;  // (session id, stream id)

// A credit grant owed to a peer for one inbound stream; a newer grant for
// the same stream replaces the older.
struct PendingStreamGrant {
  base::SocketAddr addr;  // where the peer is reached now
  std::shared_ptr<ZavSession> session;
  uint64_t consumed = 0;
  uint64_t ack_seq = 0;
  // The stream it is owed for: a grant of an earlier stream under the same
  // id is replaced, never merged.
  std::shared_ptr<StreamState> stream;
  uint64_t since = 0;  // what the stream had consumed when this grant became owed
  base::MonoTime due = base::MonoTime::max();  // it leaves no later than this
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

// What one receive asks of the grant table.
struct GrantRequest {
  base::SocketAddr addr;
  std::shared_ptr<ZavSession> session;
  std::shared_ptr<StreamState> stream;
  uint64_t consumed = 0;  // the stream's consumption after this packet
  uint64_t prior = 0;     // and before it
  uint64_t ack_seq = 0;
  uint64_t urgent_after = 0;  // consumption since the last grant that makes it leave at once
  bool urgent = false;        // leave at once regardless
};

struct PendingStreams {
  std::mutex mu;
  absl::flat_hash_map<StreamKey, PendingStreamGrant> grants;  // under mu
  // When the drainer looks next, as it last decided (max: only when
  // woken); under mu.
  base::MonoTime wake_at = base::MonoTime::max();

  // What a receive has to do after recording a grant: nothing, wake the
  // drainer so it arms its timer sooner, or send the session's grants now.
  enum class Next : uint8_t { Nothing, WakeDrainer, SendNow };
  // Records the grant owed for `key`.
  [[nodiscard]] Next schedule(StreamKey key, GrantRequest r, base::MonoTime now);
  // Puts back grants that could not be sent, due at once; a newer grant
  // recorded meanwhile keeps its figures where they are higher.
  void restore(absl::flat_hash_map<StreamKey, PendingStreamGrant> taken);
  // Takes every grant owed to `session_id`, due or not.
  [[nodiscard]] absl::flat_hash_map<StreamKey, PendingStreamGrant> take_session(uint64_t session_id);

  struct Due {
    absl::flat_hash_map<StreamKey, PendingStreamGrant> grants;
    std::optional<base::MonoTime> next;  // when what stays behind is due; none when nothing does
  };
  // Takes the grants due by `now`, with every grant owed to the same
  // sessions, and sets `wake_at` to when the rest is due.
  [[nodiscard]] Due take_due(base::MonoTime now);
};

struct NodeStreams {
  std::shared_ptr<PendingStreams> pending_streams = std::make_shared<PendingStreams>();
  bool ack_ranges_enabled = false;  // set once, before the loops start
  // The grant drainer's wake-up; also raised on shutdown, since an idle
  // drainer waits on nothing else.
  std::shared_ptr<rt::Notify> stream_wakeup;
  // Raised when a credit grant arrives or credit is handed back, for
  // senders waiting on a full window.
  std::shared_ptr<rt::Notify> credit_wakeup;
  std::shared_ptr<StreamCounters> stream_counters = std::make_shared<StreamCounters>();
};

}  // namespace zav::zura
