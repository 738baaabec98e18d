// The ten migration messages of subprotocol 0x0500, their byte form, the
// splitting of a snapshot into SnapshotReady chunks and the reassembly of
// those chunks.
//
// Every message: a tag byte, then little-endian fields with no padding.
// SnapshotReady's wire order is origin, seq_through, index, total, length,
// bytes. Bytes after a complete message are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "compute/causal_event.h"
#include "compute/migration_error.h"

namespace zav::compute {

inline constexpr uint16_t kMigrationSubprotocol = 0x0500;
inline constexpr size_t MAX_SNAPSHOT_CHUNK_SIZE = 7000;
inline constexpr uint32_t MAX_TOTAL_CHUNKS = 700'000;
inline constexpr uint32_t kMaxBufferedEvents = 1'000'000;
inline constexpr size_t kMaxEventPayload = 7000;
inline constexpr size_t kMinEncodedEvent = 44;
inline constexpr size_t kMaxReassemblyBytes = 64u << 20;
inline constexpr uint64_t kReassemblyExpirySecs = 300;
static_assert(kMinEncodedEvent == 32 + 4 + 8);

namespace msg {
struct TakeSnapshot {
  uint64_t daemon_origin = 0;
  uint64_t target_node = 0;
  friend bool operator==(const TakeSnapshot&, const TakeSnapshot&) = default;
};
struct SnapshotReady {
  uint64_t daemon_origin = 0;
  base::Bytes snapshot_bytes;
  uint64_t seq_through = 0;
  uint32_t chunk_index = 0;
  uint32_t total_chunks = 0;
  friend bool operator==(const SnapshotReady&, const SnapshotReady&) = default;
};
struct RestoreComplete {
  uint64_t daemon_origin = 0;
  uint64_t restored_seq = 0;
  friend bool operator==(const RestoreComplete&, const RestoreComplete&) = default;
};
struct ReplayComplete {
  uint64_t daemon_origin = 0;
  uint64_t replayed_seq = 0;
  CausalLink target_head;
  friend bool operator==(const ReplayComplete&, const ReplayComplete&) = default;
};
struct CutoverNotify {
  uint64_t daemon_origin = 0;
  uint64_t target_node = 0;
  friend bool operator==(const CutoverNotify&, const CutoverNotify&) = default;
};
struct CleanupComplete {
  uint64_t daemon_origin = 0;
  friend bool operator==(const CleanupComplete&, const CleanupComplete&) = default;
};
struct MigrationFailed {
  uint64_t daemon_origin = 0;
  MigrationFailureReason reason;
  friend bool operator==(const MigrationFailed&, const MigrationFailed&) = default;
};
struct BufferedEvents {
  uint64_t daemon_origin = 0;
  std::vector<CausalEvent> events;
  friend bool operator==(const BufferedEvents&, const BufferedEvents&) = default;
};
struct ActivateTarget {
  uint64_t daemon_origin = 0;
  friend bool operator==(const ActivateTarget&, const ActivateTarget&) = default;
};
struct ActivateAck {
  uint64_t daemon_origin = 0;
  uint64_t replayed_seq = 0;
  friend bool operator==(const ActivateAck&, const ActivateAck&) = default;
};
}  // namespace msg

// The variant index is the wire tag.
using MigrationMessage =
    std::variant<msg::TakeSnapshot, msg::SnapshotReady, msg::RestoreComplete, msg::ReplayComplete,
                 msg::CutoverNotify, msg::CleanupComplete, msg::MigrationFailed, msg::BufferedEvents,
                 msg::ActivateTarget, msg::ActivateAck>;

[[nodiscard]] uint64_t message_origin(const MigrationMessage& m) noexcept;

namespace wire {
[[nodiscard]] base::Result<std::vector<uint8_t>, MigrationError> encode(const MigrationMessage& message);
[[nodiscard]] base::Result<MigrationMessage, MigrationError> decode(std::span<const uint8_t> bytes);
}  // namespace wire

// Splits an encoded snapshot into SnapshotReady messages of at most 7000
// bytes; a snapshot that fits one chunk is not copied.
[[nodiscard]] base::Result<std::vector<MigrationMessage>, MigrationError> chunk_snapshot(uint64_t daemon_origin,
                                                                                        base::Bytes snapshot_bytes,
                                                                                        uint64_t seq_through);

struct ReassemblyError {
  enum class Kind : uint8_t {
    ZeroTotalChunks,
    ChunkIndexOutOfRange,
    TotalChunksTooLarge,
    ChunkTooLarge,
    TotalChunksMismatch,
    StaleSeqThrough,
    TooManyPendingBytes,
  };
  Kind kind{};
  uint64_t a = 0, b = 0, c = 0;
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const ReassemblyError&, const ReassemblyError&) = default;
};

// Joins one origin's chunks. Not thread-safe: its owner serialises feeds.
class SnapshotReassembler {
 public:
  [[nodiscard]] base::Result<std::optional<base::Bytes>, ReassemblyError> feed(uint64_t daemon_origin,
                                                                               uint64_t seq_through,
                                                                               uint32_t chunk_index,
                                                                               uint32_t total_chunks,
                                                                               base::Bytes chunk);
  // Bytes held in pending states.
  [[nodiscard]] size_t buffered_bytes() const noexcept;

 private:
  struct State {
    uint32_t total_chunks = 0;
    std::map<uint32_t, base::Bytes> chunks;
    size_t buffered = 0;
    base::MonoTime last{};
  };
  absl::flat_hash_map<std::pair<uint64_t, uint64_t>, State> pending_;
  absl::flat_hash_map<uint64_t, uint64_t> latest_;
};

}  // namespace zav::compute
