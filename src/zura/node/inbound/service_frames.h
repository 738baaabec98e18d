// Small codecs of the service frames the node checks itself: the migration
// messages it answers when no migration handler is installed, the
// acceptance rules of replication messages, and the chunk request of blob
// transfers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/duration.h"

namespace zav::zura::inbound {

inline constexpr uint16_t kMigrationSubprotocol = 0x0500;
inline constexpr uint64_t kMigrationStream = 0x0500;
inline constexpr uint8_t kMigrationTakeSnapshot = 0;
inline constexpr uint8_t kMigrationSnapshotReady = 1;
inline constexpr uint8_t kMigrationFailed = 6;
inline constexpr uint8_t kComputeNotSupported = 2;
// Local deliveries of migration messages per inbound event.
inline constexpr size_t kMaxLocalMigrationDeliveries = 32;
// Migration messages to one peer go out this many at a time, with this
// pause between bursts.
inline constexpr size_t kMigrationBurst = 16;
inline constexpr base::Duration kMigrationBurstPause = base::Duration::from_millis(1);

// The daemon origin hash a TakeSnapshot or SnapshotReady names (tag byte,
// then the u64 origin hash); nothing for any other message.
[[nodiscard]] std::optional<uint64_t> snapshot_request_origin(std::span<const uint8_t> message) noexcept;
// MigrationFailed: tag 6, the u64 origin hash, the reason code byte.
[[nodiscard]] std::vector<uint8_t> encode_migration_failed(uint64_t origin_hash, uint8_t reason);

// Whether a 0x0E00 event passes the node's check for its type byte.
[[nodiscard]] bool replication_message_acceptable(std::span<const uint8_t> event) noexcept;

// The chunk hash of a blob-transfer request (variant 0); nothing for other
// variants and malformed events.
[[nodiscard]] std::optional<std::array<uint8_t, 32>> blob_chunk_request(std::span<const uint8_t> event) noexcept;

}  // namespace zav::zura::inbound
