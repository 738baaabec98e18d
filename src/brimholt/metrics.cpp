#include "brimholt/metrics.h"

#include <fmt/format.h>

#include "base/prometheus.h"

namespace zav::brimholt {

BlobMetricsSnapshot BlobMetrics::snapshot() const {
  BlobMetricsSnapshot s;
  s.blobs_stored = get(BlobMetric::BlobsStored);
  s.blobs_fetched = get(BlobMetric::BlobsFetched);
  s.bytes_stored = get(BlobMetric::BytesStored);
  s.gc_swept = get(BlobMetric::GcSwept);
  s.disk_used_bytes = get(BlobMetric::DiskUsedBytes);
  s.disk_capacity_bytes = get(BlobMetric::DiskCapacityBytes);
  s.overflow_pushes_admitted = get(BlobMetric::OverflowPushesAdmitted);
  s.overflow_push_errors = get(BlobMetric::OverflowPushErrors);
  s.overflow_pushed_bytes = get(BlobMetric::OverflowPushedBytes);
  s.overflow_rejected_no_target = get(BlobMetric::OverflowRejectedNoTarget);
  for (size_t i = 0; i < s.overflow_rejected.size(); ++i)
    s.overflow_rejected[i] = get(static_cast<BlobMetric>(static_cast<size_t>(BlobMetric::RejectedNoStorageCap) + i));
  s.overflow_high_water_triggered = get(BlobMetric::OverflowHighWaterTriggered);
  s.overflow_low_water_cleared = get(BlobMetric::OverflowLowWaterCleared);
  s.overflow_active = get(BlobMetric::OverflowActive) != 0;
  s.overflow_disk_ratio = static_cast<double>(get(BlobMetric::OverflowDiskRatioMilli)) / 1000.0;
  return s;
}

std::string BlobMetricsSnapshot::to_prometheus_text(std::string_view adapter_id, uint64_t gc_pending) const {
  using base::MetricType;
  base::PrometheusWriter w(4096, base::LabelEscape::with_carriage_return);
  auto one = [&](std::string_view name, std::string_view help, MetricType t, uint64_t v) {
    w.family(name, help, t);
    w.sample(name, {{"adapter", adapter_id}}, v);
  };
  const auto counter = MetricType::counter, gauge = MetricType::gauge;
  one("brimholt_blobs_stored_total", "Successful blob stores.", counter, blobs_stored);
  one("brimholt_blobs_fetched_total", "Successful blob fetches.", counter, blobs_fetched);
  one("brimholt_blob_bytes_stored_total", "Bytes accepted by store.", counter, bytes_stored);
  one("brimholt_blob_gc_swept_total", "Blobs removed by GC sweep.", counter, gc_swept);
  one("brimholt_blob_gc_pending", "Zero-refcount blobs waiting on retention floor.", gauge, gc_pending);
  one("brimholt_blob_disk_used_bytes", "Bytes the adapter currently holds.", gauge, disk_used_bytes);
  one("brimholt_blob_disk_capacity_bytes", "Operator-configured disk cap.", gauge, disk_capacity_bytes);
  one("brimholt_blob_overflow_pushes_admitted_total", "Successful overflow pushes (Accepted ack).", counter,
      overflow_pushes_admitted);
  one("brimholt_blob_overflow_push_errors_total", "Send-side overflow failures (non-Accepted ack + transport errors).",
      counter, overflow_push_errors);
  one("brimholt_blob_overflow_pushed_bytes_total", "Bytes pushed via overflow (sum of size_bytes on Accepted).",
      counter, overflow_pushed_bytes);
  one("brimholt_blob_overflow_rejected_no_target_total",
      "Tick computed a cold candidate but no overflow-enabled peer was reachable.", counter,
      overflow_rejected_no_target);
  constexpr std::string_view rejected = "brimholt_blob_overflow_rejected_total";
  w.family(rejected, "Receive-side admission rejections by reason.", counter);
  for (size_t i = 0; i < kOverflowRejectReasons.size(); ++i)
    w.sample(rejected, {{"adapter", adapter_id}, {"reason", kOverflowRejectReasons[i]}}, overflow_rejected[i]);
  one("brimholt_blob_overflow_high_water_triggered_total",
      "Hysteresis transitions from inactive to active (false -> true).", counter, overflow_high_water_triggered);
  one("brimholt_blob_overflow_low_water_cleared_total", "Hysteresis transitions from active to inactive (true -> false).",
      counter, overflow_low_water_cleared);
  one("brimholt_blob_overflow_active", "1 iff the overflow tick is actively shedding (hysteresis high).", gauge,
      overflow_active ? 1 : 0);
  constexpr std::string_view ratio = "brimholt_blob_overflow_disk_ratio";
  w.family(ratio, "Local disk usage ratio observed at the most recent tick.", gauge);
  w.sample_text(ratio, {{"adapter", adapter_id}}, fmt::format("{:.3f}", overflow_disk_ratio));
  return std::move(w).take();
}

}  // namespace zav::brimholt
