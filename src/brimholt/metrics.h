// The counters of a mesh blob store: the live block of twenty atomics the
// store updates, the snapshot the bindings copy out of it, and that
// snapshot's Prometheus text, labelled with the adapter id.
//
// BlobMetrics is safe for concurrent use (relaxed atomics; a snapshot reads
// them one by one, so its fields may come from slightly different moments).
// BlobMetricsSnapshot is a plain value.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zav::brimholt {

// Positions in the live block.
enum class BlobMetric : size_t {
  BlobsStored,
  BlobsFetched,
  BytesStored,
  GcSwept,
  DiskUsedBytes,
  DiskCapacityBytes,
  OverflowPushesAdmitted,
  OverflowPushErrors,
  OverflowPushedBytes,
  OverflowRejectedNoTarget,
  // Overflow rejections, by reason in the order of kOverflowRejectReasons.
  RejectedNoStorageCap,
  RejectedNotParticipating,
  RejectedSenderNotOverflowing,
  RejectedUnhealthy,
  RejectedScopeMismatch,
  RejectedInsufficientDisk,
  OverflowHighWaterTriggered,
  OverflowLowWaterCleared,
  OverflowActive,       // nonzero: active
  OverflowDiskRatioMilli,  // thousandths
  Count,
};
inline constexpr size_t kBlobMetricCount = static_cast<size_t>(BlobMetric::Count);
static_assert(kBlobMetricCount == 20);

inline constexpr std::array<std::string_view, 6> kOverflowRejectReasons = {
    "no_storage_cap", "not_participating", "sender_not_overflowing", "unhealthy", "scope_mismatch", "insufficient_disk"};

struct BlobMetricsSnapshot {
  uint64_t blobs_stored = 0;
  uint64_t blobs_fetched = 0;
  uint64_t bytes_stored = 0;
  uint64_t gc_swept = 0;
  uint64_t disk_used_bytes = 0;
  uint64_t disk_capacity_bytes = 0;
  uint64_t overflow_pushes_admitted = 0;
  uint64_t overflow_push_errors = 0;
  uint64_t overflow_pushed_bytes = 0;
  uint64_t overflow_rejected_no_target = 0;
  std::array<uint64_t, 6> overflow_rejected{};  // by kOverflowRejectReasons
  uint64_t overflow_high_water_triggered = 0;
  uint64_t overflow_low_water_cleared = 0;
  double overflow_disk_ratio = 0.0;
  bool overflow_active = false;

  // Sixteen families, each a HELP line, a TYPE line and its samples.
  [[nodiscard]] std::string to_prometheus_text(std::string_view adapter_id, uint64_t gc_pending) const;
};

class BlobMetrics {
 public:
  void add(BlobMetric m, uint64_t n) { at(m).fetch_add(n, std::memory_order_relaxed); }
  [[nodiscard]] uint64_t get(BlobMetric m) const { return at(m).load(std::memory_order_relaxed); }
  void set(BlobMetric m, uint64_t v) { at(m).store(v, std::memory_order_relaxed); }
  [[nodiscard]] BlobMetricsSnapshot snapshot() const;

 private:
  std::atomic<uint64_t>& at(BlobMetric m) { return values_[static_cast<size_t>(m)]; }
  const std::atomic<uint64_t>& at(BlobMetric m) const { return values_[static_cast<size_t>(m)]; }

  std::array<std::atomic<uint64_t>, kBlobMetricCount> values_{};
};

}  // namespace zav::brimholt
