// NodeOrg: the node's org trust, admission and org-routing state: the
// installed authority and revocation store (both absent until installed),
// scoped discovery with its mutation signal, the org routing registry and
// its health, the scoped relay gate, grant snapshots, audience leases, the
// admission guards and the org counters.
//
// Safe for concurrent use. Every member is created empty; installing an
// authority fills the authority, store and subscription slots. The scoped
// store and the routing registry are kept here in the small form the
// org-scoped discovery work widens; floor raises already reach them.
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
#include "zura/org/admission_replay.h"
#include "zura/org/authority.h"
#include "zura/org/revocation.h"
#include "zura/rpc/org_admission.h"

namespace zav::zura {

using org::NodeAuthority;
using org::OrgAuthorityError;

// Scoped (org-visible) discovery records and their exact expiries.
class ScopedDiscoveryState {
 public:
  // Drops records whose expiry has passed; returns how many.
  size_t sweep_expired(base::MonoTime now);
  [[nodiscard]] size_t size() const;
  // Hides the records of members below their raised floors; an empty list
  // means the whole authority changed. Bumps the mutation generation when
  // anything changed.
  void note_floors_raised(const org::RaisedFloors& raised);
  [[nodiscard]] uint64_t mutation_generation() const;
  [[nodiscard]] std::mutex& mutex() const noexcept { return mu_; }
  // The floors noted so far, highest per member: what a record received
  // later is compared with.
  [[nodiscard]] uint32_t noted_floor(const org::OrgId& org, const EntityId& member) const;

 private:
  mutable std::mutex mu_;
  size_t records_ = 0;  // under mu_
  uint64_t mutation_generation_ = 0;  // under mu_
  std::map<org::FloorKey, uint32_t> floors_;  // under mu_
};

// Publishes the generation of scoped mutations to whoever watches it.
class ScopedMutationPublication {
 public:
  ScopedMutationPublication() : ScopedMutationPublication(rt::watch<uint64_t>(0)) {}
  void publish(uint64_t generation);
  // Held across a mutation of the scoped store and its publication, so
  // generations are published in order.
  [[nodiscard]] std::mutex& serialization_lock() noexcept { return serial_mu_; }
  // With the serialization lock held: publishes `after` when it differs
  // from `before`.
  void publish_if_changed(uint64_t before, uint64_t after);
  [[nodiscard]] uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  [[nodiscard]] rt::WatchReceiver<uint64_t> subscribe() const { return tx_.subscribe(); }

 private:
  explicit ScopedMutationPublication(std::pair<rt::WatchSender<uint64_t>, rt::WatchReceiver<uint64_t>> w)
      : tx_(std::move(w.first)) {}
  void send_locked(uint64_t generation);
  std::mutex serial_mu_;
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
  // The same for slots derived under an authority epoch older than `epoch`.
  void invalidate_authority_older_than(uint64_t epoch);
  // The authority epoch ran out: no slot can be trusted again.
  void retire_terminal();
  [[nodiscard]] uint64_t invalidations() const { return invalidations_.load(std::memory_order_relaxed); }
  [[nodiscard]] uint64_t authority_floor() const { return authority_floor_.load(std::memory_order_acquire); }
  [[nodiscard]] bool retired() const { return retired_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> invalidations_{0};
  std::atomic<uint64_t> authority_floor_{0};
  std::atomic<bool> retired_{false};
};

// The generation of authority changes that routing rows are checked
// against: starts at 1, advances by one per change, and once at its
// largest value stays there, terminal.
class AuthorityEpoch {
 public:
  struct Advance {
    uint64_t counter = 0;
    bool terminal_now = false;      // this advance made it terminal
    bool terminal_already = false;  // it was terminal before
  };
  Advance advance();
  [[nodiscard]] uint64_t counter() const;
  [[nodiscard]] bool terminal() const;
  // For tests of the terminal path.
  void set_for_test(uint64_t counter, bool terminal);

 private:
  mutable std::mutex mu_;
  uint64_t counter_ = 1;   // under mu_
  bool terminal_ = false;  // under mu_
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
  // Held from the first to the last step of an installation: installations
  // of one node never overlap. Blocking: never taken on a runtime worker.
  std::mutex authority_lock;
  base::Slot<const NodeAuthority> node_authority;
  base::Slot<org::OrgRevocationStore> org_revocation_store;
  AuthorityEpoch authority_epoch;
  // Advanced at the end of an installation that changed the authority or
  // the store.
  std::atomic<uint64_t> authority_generation{0};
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
  std::shared_ptr<org::AdmissionReplayGuard> admission_replay;
  std::shared_ptr<org::AdmissionFailureLimiter> admission_failures;
  std::shared_ptr<AdmissionDecisionCounts> admission_counts = std::make_shared<AdmissionDecisionCounts>();
  std::mutex revocation_raise_subscription_mu;
  std::optional<org::RaiseSubscription> revocation_raise_subscription;  // under its mutex
  std::shared_ptr<OrgCounters> org_counters = std::make_shared<OrgCounters>();
};

}  // namespace zav::zura
