// PeloxFileConfig: the per-file configuration given to `Pelox::open_file`.
// It takes effect on the first open of a channel name; later opens return the
// open file and ignore every field except `replication`. A plain value:
// copying duplicates every field and shares `blob_registry`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/duration.h"
#include "pelox/replication_config.h"

namespace zav::brimholt {
class BlobAdapterRegistry;
}

namespace zav::pelox {

// When the disk mirror of a persistent file is fsynced besides explicit
// `sync` and `close`. Ignored for memory-only files. Immutable value.
struct FsyncPolicy {
  enum class Kind : uint8_t { Never, EveryN, Interval, IntervalOrBytes };

  Kind kind = Kind::Never;
  uint64_t n = 0;             // EveryN: 0 acts as 1
  base::Duration interval{};  // Interval, IntervalOrBytes: zero starts no periodic task
  uint64_t max_bytes = 0;     // IntervalOrBytes: 0 = no byte trigger

  [[nodiscard]] static constexpr FsyncPolicy never() { return {}; }
  [[nodiscard]] static constexpr FsyncPolicy every_n(uint64_t n) { return {Kind::EveryN, n, {}, 0}; }
  [[nodiscard]] static constexpr FsyncPolicy every(base::Duration period) {
    return {Kind::Interval, 0, period, 0};
  }
  [[nodiscard]] static constexpr FsyncPolicy interval_or_bytes(base::Duration interval, uint64_t max_bytes) {
    return {Kind::IntervalOrBytes, 0, interval, max_bytes};
  }

  // The thresholds the disk segment counts against: appends per fsync
  // (0 = off) and record bytes per fsync (0 = off).
  [[nodiscard]] constexpr uint64_t fsync_every_n() const {
    return kind == Kind::EveryN ? (n == 0 ? 1 : n) : 0;
  }
  [[nodiscard]] constexpr uint64_t fsync_max_bytes() const {
    return kind == Kind::IntervalOrBytes ? max_bytes : 0;
  }

  friend constexpr bool operator==(const FsyncPolicy&, const FsyncPolicy&) = default;
};

inline constexpr uint64_t kDefaultHeapInitialCapacity = 64ull << 20;
// Memory-only files never preallocate more than this, whatever they ask.
inline constexpr uint64_t kMaxHeapPreallocation = 64ull << 20;
inline constexpr size_t kDefaultTailBuffer = 1024;
// The largest tail buffer a file accepts; `open_file` refuses more.
inline constexpr uint64_t kMaxTailBuffer = (uint64_t{1} << 61) - 1;

struct PeloxFileConfig {
  // Mirror the file on disk under the manager's persistent directory.
  bool persistent = false;
  FsyncPolicy fsync_policy{};
  // Read only by the retention sweep of a replicated file, never by
  // appends, opens or reads.
  std::optional<uint64_t> retention_max_events;
  std::optional<uint64_t> retention_max_bytes;  // 20 bytes per record plus heap payload bytes
  std::optional<uint64_t> retention_max_age;    // nanoseconds
  std::optional<ReplicationConfig> replication;
  std::optional<std::string> blob_adapter_id;
  std::shared_ptr<brimholt::BlobAdapterRegistry> blob_registry;
  // Bytes preallocated for a memory-only file's heap, at most
  // kMaxHeapPreallocation; 0 preallocates nothing.
  uint64_t heap_initial_capacity = kDefaultHeapInitialCapacity;
  // Capacity of each tail subscriber's channel; 0 acts as 1.
  size_t tail_buffer = kDefaultTailBuffer;
};

// A retention age given in milliseconds, in nanoseconds, saturating at the
// largest u64 (the bindings' "retention_max_age_ms").
[[nodiscard]] constexpr uint64_t retention_age_from_millis(uint64_t ms) {
  constexpr uint64_t kMax = ~uint64_t{0};
  return ms > kMax / 1'000'000 ? kMax : ms * 1'000'000;
}

}  // namespace zav::pelox
