// Per-channel replication counters and their Prometheus text. The runtime
// and coordinator write the atomics; the text is rendered on demand.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sharded_map.h"

namespace zav::pelox {

inline constexpr uint64_t kLagAbsent = ~uint64_t{0};
inline constexpr uint64_t kLagMax = kLagAbsent - 1;

enum class ReplicationCounter : uint8_t {
  SyncBytes,
  LeaderChanges,
  UnderCapacity,
  SkipAhead,
  ElectionThrash,
  WitnessWithdrawals,
  AnnounceDivergence,
};
inline constexpr size_t kReplicationCounterCount = 7;

struct ChannelCounters {
  std::atomic<uint64_t> leader_lag_us{kLagAbsent};
  std::atomic<uint64_t> replica_lag_us{kLagAbsent};
  std::array<std::atomic<uint64_t>, kReplicationCounterCount> counters{};

  // Saturating add.
  void add(ReplicationCounter c, uint64_t n = 1) noexcept;
  [[nodiscard]] uint64_t get(ReplicationCounter c) const noexcept;
  // Microseconds, capped below the "absent" marker.
  static void store_lag(std::atomic<uint64_t>& gauge, uint64_t micros) noexcept;
};

struct ChannelMetrics {
  std::string channel;
  std::optional<double> leader_lag_seconds;
  std::optional<double> replica_lag_seconds;
  std::array<uint64_t, kReplicationCounterCount> counters{};
};

class ReplicationMetricsRegistry {
 public:
  // A name already present keeps its record.
  std::shared_ptr<ChannelCounters> register_channel(std::string_view name);
  // Rows sorted by the channel name's bytes.
  [[nodiscard]] std::vector<ChannelMetrics> snapshot() const;
  [[nodiscard]] std::string prometheus_text() const;

 private:
  base::ShardedMap<std::string, std::shared_ptr<ChannelCounters>> channels_;
};

// Backslash, double quote, line feed and carriage return escaped; every
// other character passes unchanged.
[[nodiscard]] std::string escape_label(std::string_view name);
// Six decimals, trailing zeros and a bare point removed: 1.5, 2, 0.000001.
[[nodiscard]] std::string format_seconds(double x);
[[nodiscard]] std::string render_replication_metrics(const std::vector<ChannelMetrics>& rows);

}  // namespace zav::pelox
