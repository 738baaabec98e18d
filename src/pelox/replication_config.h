// The replication settings a log file may be opened with: a plain value,
// validated before a replicated file opens and copied into its runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "zura/node/replication_class.h"

namespace zav::pelox {

// Which nodes take part. Only Pinned names them; the others leave a
// runtime without peers.
struct PlacementStrategy {
  enum class Kind : uint8_t { Standard, ColocationStrict, Pinned };
  Kind kind = Kind::Standard;
  std::vector<uint64_t> pinned;  // Pinned only

  [[nodiscard]] static PlacementStrategy standard() { return {}; }
  [[nodiscard]] static PlacementStrategy colocation_strict() { return {Kind::ColocationStrict, {}}; }
  [[nodiscard]] static PlacementStrategy pinned_to(std::vector<uint64_t> nodes) {
    return {Kind::Pinned, std::move(nodes)};
  }
  friend bool operator==(const PlacementStrategy&, const PlacementStrategy&) = default;
};

// What a node does when its log cannot take what the leader sends.
enum class UnderCapacityPolicy : uint8_t { Withdraw, EvictOldest };

enum class ReplicationConfigErrorKind : uint8_t {
  FactorTooSmall,
  FactorTooLarge,
  HeartbeatTooShort,
  HeartbeatTooLong,
  BudgetFraction,
  BackgroundFraction,
  PinnedEmpty,
  PinnedTooMany,
  PinnedDuplicate,
  LeaderNotPinned,
};
using ReplicationConfigError = base::KindError<ReplicationConfigErrorKind>;

inline constexpr uint8_t kMaxReplicationFactor = 16;
inline constexpr uint64_t kMinHeartbeatMs = 100;
inline constexpr uint64_t kMaxHeartbeatMs = 300'000;
inline constexpr size_t kMaxPinnedNodes = 16;

struct ReplicationConfig {
  uint8_t factor = 3;  // validated; no runtime decision reads it
  uint64_t heartbeat_ms = 500;
  PlacementStrategy placement{};
  std::optional<uint64_t> leader_pinned;  // validated; no runtime decision reads it
  UnderCapacityPolicy on_under_capacity = UnderCapacityPolicy::Withdraw;
  float replication_budget_fraction = 0.5f;  // (0, 1]
  float background_fraction = 0.3f;          // [0, 1)
  zura::replication::TrafficClass catchup_class = zura::replication::TrafficClass::Foreground;

  // Stops at the first failed rule.
  [[nodiscard]] base::Result<void, ReplicationConfigError> validate() const;

  friend bool operator==(const ReplicationConfig&, const ReplicationConfig&) = default;
};

}  // namespace zav::pelox
