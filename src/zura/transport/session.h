// ZavSession: what a node keeps about one authenticated peer after a
// finished handshake. It owns the receive cipher (and with it the packet
// replay window), the pool of builders that seal packets to the peer, the
// logical streams multiplexed over the session, the liveness stamp that
// heartbeats refresh, and the state that authenticates route-hop frames the
// peer forwards.
//
// Safe for concurrent use; shared by reference count among every task that
// talks to the peer. Invariants:
// - `streams` and `grant_quarantine` are sharded maps: a stream is created
//   and removed under its shard's write lock, read in place under its
//   shard's read lock; its reliability lock is taken inside the shard lock.
// - Every removal of a stream records the monotonic instant in
//   `grant_quarantine`; for 2 s after it, credit grants, NACKs and ack
//   ranges for that id are to be ignored.
// - The route-hop replay state is guarded by a try-lock that is never waited
//   on; contention refuses the frame.
// - A session is never re-keyed: a new handshake makes a new session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/secure.h"
#include "base/sharded_map.h"
#include "zura/transport/packet_cipher.h"
#include "zura/transport/parsed_packet.h"
#include "zura/transport/session_keys.h"
#include "base/socket_addr.h"
#include "zura/transport/stream_state.h"
#include "zura/transport/thread_local_pool.h"
#include "zura/transport/tx_slot.h"

namespace zav::zura {

// Window of a stream created on first use.
inline constexpr uint32_t kDefaultStreamWindow = 65536;
// Bytes a packet occupies on the wire beyond its payload: header and tag.
inline constexpr uint32_t kPacketOverhead = 84;
inline constexpr base::Duration kGrantQuarantine = base::Duration::from_secs(2);

// Route-hop frame: 0x5248, session id, hop counter, the 18-byte routed
// header (magic 0x5452), the inner payload, a 16-byte tag.
inline constexpr uint16_t kRouteHopMagic = 0x5248;
inline constexpr uint16_t kRoutedHeaderMagic = 0x5452;
inline constexpr size_t kRouteHopHeaderSize = 36;
inline constexpr size_t kRouteHopMinSize = 52;
inline constexpr unsigned kRouteHopWindow = 128;

enum class TxCreditError : uint8_t {
  NoCredit,    // the stream's credit does not cover the bytes
  StreamGone,  // closed, evicted, or re-created since the caller opened it
};

enum class RouteHopError : uint8_t { BadMagic, BadInnerMagic, BadTag, Replayed, Busy };

// A data packet that passed every receive check.
struct OpenedPacket {
  ZavHeader header;                 // as received
  std::vector<base::Bytes> events;  // views into the opened payload
};

struct TxCredit {
  uint64_t sequence = 0;
  TxSlotGuard guard;
};

// An authenticated, fresh route-hop frame.
struct RouteHopOpened {
  base::Bytes payload;  // frame bytes 36 .. len-16, sharing the frame's storage
  uint64_t session_id = 0;
  uint64_t hop_counter = 0;
  uint64_t dest_node_id = 0;  // routed header bytes 10..17
  uint32_t source = 0;        // routed header bytes 6..9
  // Routed header bytes 2..5 (TTL, hop count, flags, carried byte) as u32
  // LE, with the upper four bits of the flags byte cleared.
  uint32_t hop_fields = 0;
};

class ZavSession {
 public:
  // `pool_size` builders keyed with the send key; 0 is fatal ("capacity
  // must be non-zero"). Implicitly created streams get `default_reliable`.
  [[nodiscard]] static std::shared_ptr<ZavSession> create(const SessionKeys& keys,
                                                          const base::SocketAddr& peer_addr,
                                                          size_t pool_size, bool default_reliable);
  ZavSession(const ZavSession&) = delete;
  ZavSession& operator=(const ZavSession&) = delete;

  // The stream, created if absent with `default_reliable`, weight 1, window
  // 65536 and epoch 0.
  std::shared_ptr<StreamState> get_or_create_stream(uint64_t stream_id);
  // As above, but a stream created here takes `reliable`.
  std::shared_ptr<StreamState> get_or_create_stream_for_packet(uint64_t stream_id, bool reliable);
  // Creates the stream with these settings and a new epoch, or, when it
  // exists, changes nothing and returns its epoch: the first open wins.
  uint64_t open_stream_full(uint64_t stream_id, bool reliable, uint8_t fairness_weight,
                            uint32_t window_bytes);
  void close_stream(uint64_t stream_id);
  // The stream, if present.
  [[nodiscard]] std::shared_ptr<StreamState> find_stream(uint64_t stream_id) const;
  [[nodiscard]] size_t stream_count() const { return streams_.size(); }
  // Every stream with its id, copied out shard by shard; for the loops that
  // walk all streams without holding a shard lock while they work.
  [[nodiscard]] std::vector<std::pair<uint64_t, std::shared_ptr<StreamState>>> streams_snapshot() const {
    std::vector<std::pair<uint64_t, std::shared_ptr<StreamState>>> out;
    streams_.for_each([&](const uint64_t& id, const std::shared_ptr<StreamState>& s) { out.emplace_back(id, s); });
    return out;
  }

  // Takes `bytes` of credit and the next sequence number. With an expected
  // epoch, a stream of another epoch counts as gone. A stream without a
  // window always grants.
  [[nodiscard]] static base::Result<TxCredit, TxCreditError> try_acquire_tx_credit_inner(
      const std::shared_ptr<ZavSession>& session, uint64_t stream_id,
      std::optional<uint64_t> expected_epoch, uint32_t bytes);

  // Whether any stream has unacknowledged packets.
  [[nodiscard]] bool has_unacked() const;
  [[nodiscard]] bool is_grant_quarantined(uint64_t stream_id);
  // Removes streams idle longer than `idle_timeout`, then the least recently
  // active ones while more than `max_streams` remain, then forgets
  // quarantine entries at least 2 s old.
  void evict_idle_streams(base::Duration idle_timeout, size_t max_streams);

  // The receive path of a data packet, in the order every receiver keeps:
  // the flags say data, the payload section is payload_len + 16 bytes, the
  // header names this session, the payload opens under the receive key,
  // and only then is its counter committed to the replay window; then the
  // events are split. A refusal changes nothing, except that a packet that
  // opened has spent its counter.
  [[nodiscard]] base::Result<OpenedPacket, PacketRefusal> open_data_packet(const ParsedPacket& packet);

  // An 84-byte heartbeat: flags 0x20 and an empty sealed payload, drawing
  // its nonce from the same counter as data packets.
  [[nodiscard]] base::Bytes build_heartbeat();
  // True when `packet` is an authentic heartbeat not seen before; then
  // `last_seen_ns` has been refreshed. Anything else changes nothing.
  [[nodiscard]] bool verify_and_touch_heartbeat(const ParsedPacket& packet);

  // Checks a route-hop frame of this session: magics, tag, then the 128-wide
  // replay window. A refused frame changes nothing. Frames shorter than 52
  // bytes are refused as BadMagic.
  [[nodiscard]] base::Result<RouteHopOpened, RouteHopError> open_route_hop(
      const base::Bytes& frame);

  [[nodiscard]] const base::SocketAddr& peer_addr() const noexcept { return peer_addr_; }
  [[nodiscard]] uint64_t session_id() const noexcept { return session_id_; }
  [[nodiscard]] bool default_reliable() const noexcept { return default_reliable_; }
  [[nodiscard]] PacketCipher& rx_cipher() noexcept { return rx_cipher_; }
  [[nodiscard]] const std::shared_ptr<ThreadLocalPool>& builder_pool() const noexcept {
    return builder_pool_;
  }
  [[nodiscard]] std::span<const uint8_t, 32> route_hop_tx_key() const noexcept {
    return route_hop_tx_key_.span();
  }

  // Wall-clock Unix ns of the last sign of life (coarse clock).
  std::atomic<uint64_t> last_seen_ns;
  // Sequence numbers of stream-control packets, shared by every control kind.
  [[nodiscard]] uint64_t next_control_seq() noexcept {
    return control_seq_.fetch_add(1, std::memory_order_relaxed);
  }
  // One value per route-hop frame the relay path sends to this peer.
  std::atomic<uint64_t> route_hop_tx_counter{0};
  // Cleared by the owners when they shut the session down.
  std::atomic<bool> active{true};

 private:
  friend class TxSlotGuard;
  ZavSession(const SessionKeys& keys, const base::SocketAddr& peer_addr, size_t pool_size,
             bool default_reliable);

  std::shared_ptr<StreamState> get_or_create(uint64_t stream_id, bool reliable);
  void quarantine(uint64_t stream_id, base::MonoTime at);
  void give_back_credit(uint64_t stream_id, uint64_t epoch, uint32_t bytes) noexcept;

  const base::SocketAddr peer_addr_;
  PacketCipher rx_cipher_;
  base::ShardedMap<uint64_t, std::shared_ptr<StreamState>> streams_;
  std::shared_ptr<ThreadLocalPool> builder_pool_;
  base::ShardedMap<uint64_t, base::MonoTime> grant_quarantine_;
  const uint64_t session_id_;
  std::atomic<uint64_t> next_stream_epoch_{1};
  std::atomic<uint64_t> control_seq_{0};
  const base::SecretBytes<32> route_hop_tx_key_;
  const base::SecretBytes<32> route_hop_rx_key_;
  // Route-hop replay state; only the holder of `hop_lock_` touches the rest.
  // Bit i of the bitmap stands for counter hop_highest_ - 1 - i.
  std::atomic<uint8_t> hop_lock_{0};
  bool hop_seen_any_ = false;
  uint64_t hop_highest_ = 0;
  unsigned __int128 hop_bitmap_ = 0;
  const bool default_reliable_;
};

}  // namespace zav::zura
