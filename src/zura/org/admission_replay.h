// The two bounded in-memory guards of org admission: the replay guard,
// which admits each call proof at most once until its retention deadline
// and splits its capacity into an own-org reserve and an external pool, and
// the per-peer failure limiter, a token bucket charged for failed
// admissions.
//
// Both are safe for concurrent use: one short-held mutex each, never held
// across a call out; the refusal counters are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "zura/identity/entity_id.h"
#include "zura/org/membership_cert.h"

namespace zav::zura::org {

using MonoInstant = std::chrono::steady_clock::time_point;

struct AdmissionReplayConfig {
  uint64_t max_entries = 65'536;
  uint64_t max_entries_per_caller = 4'096;
  uint64_t owner_reserved_entries = 16'384;
  uint64_t max_entries_per_external_org = 4'096;
};

enum class ReplayConfigErrorKind : uint8_t {
  ZeroMaxEntries,
  ZeroPerCaller,
  PerCallerNotBelowMax,
  ZeroPerExternalOrg,
  ReserveNotBelowMax,
  PerExternalOrgAbovePool,
};
using ReplayConfigError = base::KindError<ReplayConfigErrorKind>;

enum class ReplayOutcome : uint8_t {
  Admitted,
  Replay,
  CallIdCollision,
  ReplayCapacity,
  PerCallerReplayCapacity,
  PerOrganizationReplayCapacity,
  ExternalPoolReplayCapacity,
};

struct ReplayCounts {
  uint64_t total = 0;
  uint64_t external_total = 0;
  uint64_t callers = 0;
  std::map<OrgId, uint64_t> per_org;
  uint64_t refused_capacity = 0;
  uint64_t refused_per_caller = 0;
  uint64_t refused_per_org = 0;
  uint64_t refused_external_pool = 0;
};

class AdmissionReplayGuard {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<AdmissionReplayGuard>, ReplayConfigError> create(
      const AdmissionReplayConfig& config);

  // An entry lives while its deadline is after `now`.
  [[nodiscard]] ReplayOutcome admit(const EntityId& caller, const OrgId& org, const OrgId& provider_org,
                                    uint64_t call_id, const Bytes32& replay_key, MonoInstant deadline,
                                    MonoInstant now);

  // A consistent snapshot, for metrics and tests.
  [[nodiscard]] ReplayCounts counts() const;

 private:
  struct Entry {
    Bytes32 replay_key{};
    OrgId org;
    MonoInstant deadline{};
    bool external = false;
  };
  struct OrgHash {
    size_t operator()(const OrgId& o) const noexcept;
  };

  explicit AdmissionReplayGuard(const AdmissionReplayConfig& config) : config_(config) {}

  void count(const Entry& e);
  void release(const Entry& e);
  void reclaim_all(MonoInstant now);

  const AdmissionReplayConfig config_;
  mutable std::mutex mutex_;
  std::unordered_map<EntityId, std::unordered_map<uint64_t, Entry>> entries_;
  std::unordered_map<OrgId, uint64_t, OrgHash> per_org_;
  uint64_t total_ = 0;
  uint64_t external_total_ = 0;
  std::atomic<uint64_t> refused_capacity_{0};
  std::atomic<uint64_t> refused_per_caller_{0};
  std::atomic<uint64_t> refused_per_org_{0};
  std::atomic<uint64_t> refused_external_pool_{0};
};

enum class FailureLimiterErrorKind : uint8_t {
  ZeroRate,      // "admission failure limiter capacity and refill must be > 0"
  ZeroMaxPeers,  // "admission failure limiter max_peers must be > 0"
};
using FailureLimiterError = base::KindError<FailureLimiterErrorKind>;

class AdmissionFailureLimiter {
 public:
  static constexpr uint64_t kDefaultMaxPeers = 4'096;
  static constexpr uint32_t kDefaultCapacity = 64;
  static constexpr uint32_t kDefaultRefillPerSec = 8;

  AdmissionFailureLimiter() : AdmissionFailureLimiter(kDefaultMaxPeers, kDefaultCapacity, kDefaultRefillPerSec) {}
  [[nodiscard]] static base::Result<std::unique_ptr<AdmissionFailureLimiter>, FailureLimiterError> try_new(
      uint64_t max_peers, uint32_t capacity, uint32_t refill_per_sec);

  // A peer never charged may always attempt; no bucket is made for it.
  [[nodiscard]] bool may_attempt(uint64_t peer, MonoInstant now);
  void on_failure(uint64_t peer, MonoInstant now);

  [[nodiscard]] uint64_t refused() const noexcept { return refused_.load(std::memory_order_relaxed); }
  [[nodiscard]] size_t tracked_peers() const;

 private:
  struct Bucket {
    uint32_t tokens = 0;
    MonoInstant last_refill{};
    MonoInstant last_seen{};
  };

  AdmissionFailureLimiter(uint64_t max_peers, uint32_t capacity, uint32_t refill_per_sec)
      : max_peers_(max_peers), capacity_(capacity), refill_per_sec_(refill_per_sec) {}
  void refill(Bucket& b, MonoInstant now) const;

  const uint64_t max_peers_;
  const uint32_t capacity_;
  const uint32_t refill_per_sec_;
  mutable std::mutex mutex_;
  // Ordered, so that an eviction tie goes to the first peer in key order.
  std::map<uint64_t, Bucket> buckets_;
  std::atomic<uint64_t> refused_{0};
};

}  // namespace zav::zura::org
