// NodeOrg: the node's org trust, admission and org-routing state: the
// installed authority and revocation store (both absent until installed),
// scoped discovery with its mutation signal, the org routing registry and
// its health, the scoped relay gate, grant snapshots, audience leases, the
// admission guards and the org counters.
//
// Safe for concurrent use. Every member is created empty; the org layer
// fills them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/slot.h"
#include "rt/semaphore.h"
#include "rt/watch.h"
#include "zura/node/node_types.h"

namespace zav::zura {

class OrgRevocationStore;

// An adopted node authority. None is opened yet: a node configured with an
// authority directory is refused at construction until the org layer lands.
class NodeAuthority;

// Why an authority directory could not be opened, verified or installed.
struct OrgAuthorityError {
  std::string message;
  [[nodiscard]] const std::string& to_string() const noexcept { return message; }
};

// Opens and self-verifies the authority in `dir` for `entity`. The org
// trust layer is not part of this build yet, so every directory is refused.
[[nodiscard]] base::Result<std::shared_ptr<const NodeAuthority>, OrgAuthorityError> open_node_authority(
    const std::filesystem::path& dir, std::span<const uint8_t, 32> entity);

// Scoped (org-visible) discovery records and their exact expiries.
class ScopedDiscoveryState {
 public:
  // Drops records whose expiry has passed; returns how many.
  size_t sweep_expired(base::MonoTime now);
  [[nodiscard]] size_t size() const;

 private:
  mutable std::mutex mu_;
  size_t records_ = 0;  // under mu_
};

// Publishes the generation of scoped mutations to whoever watches it.
class ScopedMutationPublication {
 public:
  ScopedMutationPublication() : ScopedMutationPublication(rt::watch<uint64_t>(0)) {}
  void publish(uint64_t generation);
  [[nodiscard]] uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  [[nodiscard]] rt::WatchReceiver<uint64_t> subscribe() const { return tx_.subscribe(); }

 private:
  explicit ScopedMutationPublication(std::pair<rt::WatchSender<uint64_t>, rt::WatchReceiver<uint64_t>> w)
      : tx_(std::move(w.first)) {}
  std::mutex mu_;
  rt::WatchSender<uint64_t> tx_;  // sends under mu_
  std::atomic<uint64_t> generation_{0};
};

// The org routing slots, one per session, re-applied by the supervisor.
class NodeOrgRoutingRegistry {
 public:
  // Invalidates the slots recorded under sessions older than `generation`;
  // with no slots recorded yet there is nothing to invalidate.
  void invalidate_session_older_than(uint64_t generation);
  [[nodiscard]] uint64_t invalidations() const { return invalidations_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> invalidations_{0};
};

struct RoutingHealth {
  uint64_t applied = 0;
  uint64_t failed = 0;
  bool degraded = false;
  friend bool operator==(const RoutingHealth&, const RoutingHealth&) = default;
};
[[nodiscard]] inline std::shared_ptr<const RoutingHealth> new_routing_health() {
  return std::make_shared<const RoutingHealth>();
}

// What identifies one scoped announcement however it travelled: provider
// key, the two identifiers after its certificate, and the u64 before its
// expiry. Ordered field by field, bytes lexicographically.
struct RelayDedupKey {
  std::array<uint8_t, 32> provider{};
  std::array<uint8_t, 32> first{};
  std::array<uint8_t, 32> second{};
  uint64_t serial = 0;
  friend auto operator<=>(const RelayDedupKey&, const RelayDedupKey&) = default;
};

struct SeenEntry {
  uint64_t expiry = 0;  // Unix seconds
  uint64_t sender = 0;  // first accepted from
  uint8_t hop = 0;      // of the best copy so far
};

enum class RelayAdmission : uint8_t { New, BetterCopy, Refused };

// Suppresses scoped announcements already relayed and bounds how much of
// the node's relaying any one sender can claim; empty at construction.
class ScopedAnnRelayGate {
 public:
  static constexpr uint64_t kEntryLifetimeSecs = 600;
  static constexpr size_t kMaxEntriesPerSender = 1024;
  static constexpr size_t kMaxEntries = 8192;

  // Sweeps entries expired at `now` (Unix seconds), then classifies the
  // copy: new (recorded against `sender`), a better copy (fewer hops than
  // the best seen; the stored hop count drops) or refused.
  RelayAdmission admit(const RelayDedupKey& key, uint64_t sender, uint8_t hop, uint64_t now);
  // Forgets `key` and gives its sender's slot back.
  void release(const RelayDedupKey& key);
  [[nodiscard]] size_t size() const;
  [[nodiscard]] size_t slots_of(uint64_t sender) const;

 private:
  struct RelayGateInner {
    std::map<RelayDedupKey, SeenEntry> seen;
    std::map<uint64_t, size_t> per_sender;
    // The same entries by expiry, so a sweep on the receive path touches
    // only what is due instead of the whole set.
    std::set<std::pair<uint64_t, RelayDedupKey>> by_expiry;
  };
  void give_back_locked(uint64_t sender);
  mutable std::mutex mu_;
  RelayGateInner inner_;  // under mu_
};

struct ProviderGrantSnapshot {};
struct ConsumerGrantSnapshot {};
class OrgAudienceLeases {};

struct AdmissionReplayLimits {
  uint64_t max_entries = 65'536;
  uint64_t max_entries_per_caller = 4096;
  uint64_t owner_reserved_entries = 16'384;
  uint64_t max_entries_per_external_org = 4096;
};

// Replayed admission proofs are refused; bounded as its limits say.
// The limits are checked with the node's configuration, before any guard
// is built.
class AdmissionReplayGuard {
 public:
  explicit AdmissionReplayGuard(AdmissionReplayLimits l) : limits_(l) {}
  [[nodiscard]] const AdmissionReplayLimits& limits() const noexcept { return limits_; }
  [[nodiscard]] size_t size() const;

 private:
  AdmissionReplayLimits limits_;
  mutable std::mutex mu_;
  size_t entries_ = 0;  // under mu_
};

struct AdmissionFailureLimits {
  uint64_t max_peers = 4096;
  uint32_t capacity = 64;
  uint32_t refill_per_sec = 8;
};

// Per-peer token buckets of failed org admissions; every setting is
// non-zero (checked with the node's configuration).
class AdmissionFailureLimiter {
 public:
  explicit AdmissionFailureLimiter(AdmissionFailureLimits l) : limits_(l) {}
  [[nodiscard]] const AdmissionFailureLimits& limits() const noexcept { return limits_; }
  [[nodiscard]] size_t tracked() const;

 private:
  AdmissionFailureLimits limits_;
  mutable std::mutex mu_;
  size_t tracked_ = 0;  // under mu_
};

// The node's subscription to raised revocation floors; releasing it ends
// the subscription.
class RaiseSubscription {};

struct OrgCounters {
  std::array<std::atomic<uint64_t>, 8> scoped{};
  std::array<std::atomic<uint64_t>, 5> admission{};
  std::array<std::atomic<uint64_t>, 13> routing{};
  std::atomic<uint64_t> authority_installs{0};
  std::atomic<uint64_t> emission_epoch{1};
  std::atomic<uint64_t> emission_count{0};
  std::atomic<bool> owner_cert_emission{false};
  std::atomic<bool> revocation_poisoned{false};
};

struct NodeOrg {
  base::Slot<const NodeAuthority> node_authority;
  base::Slot<OrgRevocationStore> org_revocation_store;
  std::shared_ptr<ScopedDiscoveryState> scoped_discovery = std::make_shared<ScopedDiscoveryState>();
  std::shared_ptr<ScopedMutationPublication> scoped_mutations = std::make_shared<ScopedMutationPublication>();
  std::shared_ptr<NodeOrgRoutingRegistry> org_routing = std::make_shared<NodeOrgRoutingRegistry>();
  // Serialises org routing changes; may be held across waits.
  std::shared_ptr<rt::AsyncMutex> org_routing_lock;
  std::shared_ptr<base::Slot<const RoutingHealth>> routing_health =
      std::make_shared<base::Slot<const RoutingHealth>>(new_routing_health());
  std::shared_ptr<ScopedAnnRelayGate> scoped_relay_gate = std::make_shared<ScopedAnnRelayGate>();
  base::Slot<const ProviderGrantSnapshot> provider_grants{std::make_shared<const ProviderGrantSnapshot>()};
  base::Slot<const ConsumerGrantSnapshot> consumer_grants{std::make_shared<const ConsumerGrantSnapshot>()};
  std::shared_ptr<OrgAudienceLeases> audience_leases = std::make_shared<OrgAudienceLeases>();
  std::shared_ptr<AdmissionReplayGuard> admission_replay;
  std::shared_ptr<AdmissionFailureLimiter> admission_failures;
  std::mutex revocation_raise_subscription_mu;
  std::optional<RaiseSubscription> revocation_raise_subscription;  // under its mutex
  std::shared_ptr<OrgCounters> org_counters = std::make_shared<OrgCounters>();
};

}  // namespace zav::zura
