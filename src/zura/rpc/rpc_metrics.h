// Per-service RPC counters: caller-side call outcomes and latencies, and
// handler-side runs and durations, with fixed-bound latency histograms.
//
// Invariants: every counter is an atomic updated without a lock (relaxed:
// a snapshot is not consistent across counters); registry entries are
// never removed; the registry holds at most 4096 names, after which new
// names share the "__overflow__" entry.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/sharded_map.h"

namespace zav::zura {

inline constexpr size_t kRpcLatencyBuckets = 12;
// Upper bounds of the first eleven buckets, in nanoseconds (5 ms .. 10 s);
// the twelfth takes everything above 10 s. Not cumulative.
inline constexpr std::array<uint64_t, kRpcLatencyBuckets - 1> kRpcLatencyBoundsNs = {
    5'000'000,   10'000'000,  25'000'000,    50'000'000,    100'000'000,   250'000'000,
    500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};

// The bucket of one observation: the first whose bound is at least it.
[[nodiscard]] size_t rpc_latency_bucket(uint64_t elapsed_ns);

// The live counters of one service. Safe for concurrent use.
struct ServiceMetricsAtomic {
  std::array<std::atomic<uint64_t>, kRpcLatencyBuckets> latency_buckets{};
  std::array<std::atomic<uint64_t>, kRpcLatencyBuckets> handler_duration_buckets{};
  std::atomic<uint64_t> calls_total{0};
  std::atomic<uint64_t> errors_no_route{0};
  std::atomic<uint64_t> errors_timeout{0};
  std::atomic<uint64_t> errors_server{0};
  std::atomic<uint64_t> errors_transport{0};
  std::atomic<int64_t> in_flight{0};
  std::atomic<uint64_t> latency_sum_ns{0};
  std::atomic<uint64_t> latency_count{0};
  std::atomic<uint64_t> handler_invocations_total{0};
  std::atomic<uint64_t> handler_panics_total{0};
  std::atomic<int64_t> handler_in_flight{0};
  std::atomic<uint64_t> handler_duration_sum_ns{0};
  std::atomic<uint64_t> handler_duration_count{0};
  std::atomic<uint64_t> streaming_chunks_emitted_total{0};
  std::atomic<uint64_t> streaming_chunks_dropped_total{0};
  std::atomic<uint64_t> capability_denied_total{0};
  // Not part of snapshots.
  std::atomic<uint64_t> relayed_window_refused_total{0};
  std::atomic<uint64_t> origin_mismatch_total{0};

  // The handler side, as every server records it: a run starts, then ends
  // after `elapsed_ns`, having panicked or not.
  void handler_started();
  void handler_finished(uint64_t elapsed_ns, bool panicked);
};

// One row of a snapshot. Value type.
struct ServiceMetrics {
  std::string service;
  std::array<uint64_t, kRpcLatencyBuckets> latency_buckets{};
  std::array<uint64_t, kRpcLatencyBuckets> handler_duration_buckets{};
  uint64_t calls_total = 0;
  uint64_t errors_no_route = 0;
  uint64_t errors_timeout = 0;
  uint64_t errors_server = 0;
  uint64_t errors_transport = 0;
  int64_t in_flight = 0;
  uint64_t latency_sum_ns = 0;
  uint64_t latency_count = 0;
  uint64_t handler_invocations_total = 0;
  uint64_t handler_panics_total = 0;
  int64_t handler_in_flight = 0;
  uint64_t handler_duration_sum_ns = 0;
  uint64_t handler_duration_count = 0;
  uint64_t streaming_chunks_emitted_total = 0;
  uint64_t streaming_chunks_dropped_total = 0;
  uint64_t capability_denied_total = 0;
};

struct RpcMetricsSnapshot {
  std::vector<ServiceMetrics> services;  // sorted by name, byte by byte
};

// One per node. Safe for concurrent use.
class RpcMetricsRegistry {
 public:
  static constexpr size_t kMaxServices = 4096;
  static constexpr std::string_view kOverflowName = "__overflow__";

  RpcMetricsRegistry() = default;
  RpcMetricsRegistry(const RpcMetricsRegistry&) = delete;
  RpcMetricsRegistry& operator=(const RpcMetricsRegistry&) = delete;

  // The service's entry, created on first use; beyond 4096 names the
  // shared "__overflow__" entry. Never fails.
  [[nodiscard]] std::shared_ptr<ServiceMetricsAtomic> for_service(std::string_view name);
  [[nodiscard]] RpcMetricsSnapshot snapshot() const;
  [[nodiscard]] size_t size() const { return map_.size(); }

 private:
  base::ShardedMap<std::string, std::shared_ptr<ServiceMetricsAtomic>> map_;
};

// How a unary call ended, for its metrics.
enum class CallOutcome : uint8_t { Ok = 0, NoRoute = 1, Timeout = 2, Server = 3, Transport = 4, Unset = 255 };

// Held by a unary call while it waits: `in_flight` is up from construction
// to destruction, and the destruction records the call when its outcome
// was set. Confined to the call's task.
class CallMetricsGuard {
 public:
  explicit CallMetricsGuard(std::shared_ptr<ServiceMetricsAtomic> metrics);
  ~CallMetricsGuard();
  CallMetricsGuard(const CallMetricsGuard&) = delete;
  CallMetricsGuard& operator=(const CallMetricsGuard&) = delete;

  void set_outcome(CallOutcome outcome) { outcome_ = outcome; }
  [[nodiscard]] CallOutcome outcome() const { return outcome_; }

 private:
  std::shared_ptr<ServiceMetricsAtomic> metrics_;
  base::MonoTime start_;
  CallOutcome outcome_ = CallOutcome::Unset;
};

}  // namespace zav::zura
