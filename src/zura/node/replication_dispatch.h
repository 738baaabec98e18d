// The send side of log replication: the four message records a replication
// runtime hands to the node, their byte forms on subprotocol 0x0E00, and
// the dispatcher interface the runtime holds (the node implements it).
//
// Byte forms, all integers little-endian: 0x00 0x0E, a type byte, the
// 32-byte log channel id, then the fields of the kind.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "bus/adapter_error.h"
#include "rt/task.h"
#include "zura/node/replication_class.h"

namespace zav::zura {

struct NodeSender;

namespace replication {

inline constexpr uint16_t kSubprotocol = 0x0E00;
inline constexpr uint8_t kTypeSyncRequest = 0x20;
inline constexpr uint8_t kTypeSyncResponse = 0x21;
inline constexpr uint8_t kTypeHeartbeat = 0x22;
inline constexpr uint8_t kTypeSyncNack = 0x23;
inline constexpr size_t kSyncRequestSize = 56;
inline constexpr size_t kSyncResponseHeaderSize = 63;
inline constexpr size_t kSyncEventHeaderSize = 12;
inline constexpr size_t kHeartbeatSize = 52;
inline constexpr size_t kSyncNackHeaderSize = 62;
inline constexpr size_t kMaxNackDetail = 65535;
// The largest message one 0x0E00 event can carry: a packet's payload less
// the event's length prefix.
inline constexpr size_t kMaxMessageSize = 8104;

inline constexpr std::string_view kChannelIdKey = "gvgna-dvcgafq-oz-b8";
// A decoder reserves room for at most this many entries before it has read
// them, whatever count the payload claims.
inline constexpr size_t kMaxReservedEntries = 4096;

// A replicated log's 32-byte identity, compared bytewise.
struct ChannelId {
  std::array<uint8_t, 32> bytes{};
  friend bool operator==(const ChannelId&, const ChannelId&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ChannelId& id) {
    return H::combine_contiguous(std::move(h), id.bytes.data(), id.bytes.size());
  }

  // Keyed BLAKE2s-256 of the name's bytes under kChannelIdKey: every node
  // derives the same id without exchanging names.
  [[nodiscard]] static ChannelId from_name(std::string_view name) noexcept;
};

// "ChannelId([1, 2, ...])", the 32 bytes in decimal.
[[nodiscard]] std::string debug_string(const ChannelId& id);

enum class SyncNackReason : uint8_t { NotLeader = 1, RangeUnavailable = 2, Throttled = 3, ChannelMismatch = 4 };

enum class SyncDecodeErrorKind : uint8_t { TooShort, WrongSubprotocol, WrongType, InvalidReason, InvalidUtf8 };

// Why a payload was not read. `expected`/`actual` are byte counts for
// TooShort; `found` is the subprotocol, type or reason found and
// `expected_type` the type wanted, for the other kinds.
struct SyncDecodeError {
  SyncDecodeErrorKind kind = SyncDecodeErrorKind::TooShort;
  size_t expected = 0;
  size_t actual = 0;
  uint32_t found = 0;
  uint8_t expected_type = 0;
  friend bool operator==(const SyncDecodeError&, const SyncDecodeError&) = default;
};

struct SyncRequest {
  ChannelId channel_id;
  uint64_t since_seq = 0;
  uint32_t max_bytes = 0;
  uint64_t request_id = 0;
  uint8_t traffic_class = 0;
};

struct SyncEvent {
  uint64_t seq = 0;
  base::Bytes payload;
};

struct SyncResponse {
  std::vector<SyncEvent> events;
  ChannelId channel_id;
  uint64_t from_seq = 0;
  uint64_t first_retained_seq = 0;
  uint64_t request_id = 0;

  // Rejects the whole batch when an entry runs past the payload; bytes after
  // the last counted entry are ignored. Payloads are copied out.
  [[nodiscard]] static base::Result<SyncResponse, SyncDecodeError> from_bytes(std::span<const uint8_t> b);
};

struct SyncNack {
  std::string detail;
  ChannelId channel_id;
  uint64_t since_seq = 0;
  uint64_t first_retained_seq = 0;
  uint64_t request_id = 0;
  uint8_t reason = 0;

  // Reason 1 to 4 and a UTF-8 detail within the payload; bytes after the
  // detail are ignored.
  [[nodiscard]] static base::Result<SyncNack, SyncDecodeError> from_bytes(std::span<const uint8_t> b);
};

struct ReplicationHeartbeat {
  ChannelId channel_id;
  uint64_t tail_seq = 0;
  uint8_t role = 0;
  uint64_t sent_at_ms = 0;
};

// Each allocates its exact final size once. Counts and lengths beyond u32
// are written as 4294967295; a nack detail beyond 65535 bytes is cut at the
// last character boundary at or below 65535.
[[nodiscard]] std::vector<uint8_t> encode(const SyncRequest& m);
[[nodiscard]] std::vector<uint8_t> encode(const SyncResponse& m);
[[nodiscard]] std::vector<uint8_t> encode(const SyncNack& m);
[[nodiscard]] std::vector<uint8_t> encode(const ReplicationHeartbeat& m);

// The inbound readers of the two fixed-size messages. A request of 55 bytes
// (no class byte) and a class byte other than 1 or 2 read as Foreground; a
// heartbeat needs a role byte below 4. Anything else reads as nothing.
[[nodiscard]] std::optional<SyncRequest> decode_sync_request(std::span<const uint8_t> b) noexcept;
[[nodiscard]] std::optional<ReplicationHeartbeat> decode_heartbeat(std::span<const uint8_t> b) noexcept;

// Sends `payload` to `target` as the single event of one 0x0E00 frame.
// Connection "replication: peer {:#x} unknown" when the node has no peer
// entry for it.
[[nodiscard]] rt::Task<base::Result<void, bus::AdapterError>> send_pelox_payload(NodeSender sender,
                                                                                 uint64_t target,
                                                                                 base::Bytes payload);

// What a replication runtime sends through; shared by reference count.
class ReplicationDispatcher {
 public:
  virtual ~ReplicationDispatcher() = default;
  virtual rt::Task<base::Result<void, bus::AdapterError>> send_heartbeat(uint64_t target,
                                                                         ReplicationHeartbeat message) = 0;
  virtual rt::Task<base::Result<void, bus::AdapterError>> send_sync_request(uint64_t target,
                                                                            SyncRequest message) = 0;
  virtual rt::Task<base::Result<void, bus::AdapterError>> send_sync_response(uint64_t target,
                                                                             SyncResponse message) = 0;
  virtual rt::Task<base::Result<void, bus::AdapterError>> send_sync_nack(uint64_t target, SyncNack message) = 0;
};

}  // namespace replication
}  // namespace zav::zura
