// SensingLeader: the rendezvous leader of interests. It keeps one record
// per interest, chooses the providers that serve it from a candidate list
// (`resolve_candidates`), and registers each consumer as a downstream of
// every chosen provider in its relay. It returns what the caller must send:
// the providers accepted and the cached attestations owed to a new
// consumer.
//
// Decisions of this model:
// - an interest keeps the seed fields (kind, consumer, interval, lease,
//   spec, org_marked) and a `LeaderAudience` (a commitment, or an org);
//   its scope is derived from the audience, and `primary` is the list of
//   selected providers;
// - tag selectors match assertions made by the leader's fleet root (the
//   configured root, else the node's own entity id), identifier selectors
//   the candidates' `capability_ids`. For plain interests this is the same
//   rule as matching the interest's scope, since the scope checks force
//   spec scope = node scope = root.
//
// Not thread-safe: the node keeps its leader behind one mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "zura/org/membership_cert.h"
#include "zura/sensing/interest_frame.h"
#include "zura/sensing/relay.h"

namespace zav::zura {
class ProximityGraph;
}

namespace zav::zura::sensing {

struct CapabilityInterestKey {
  CapabilityId capability;
  Digest256 interest{};
  friend bool operator==(const CapabilityInterestKey&, const CapabilityInterestKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const CapabilityInterestKey& k) {
    return H::combine(std::move(h), k.capability, k.interest);
  }
};

struct TagAssertion {
  std::string key;
  std::string value;
  std::array<uint8_t, 32> asserter{};  // the entity that asserts the tag
};

struct CandidateProvider {
  uint64_t node = 0;
  Duration route_estimate;
  bool declares = false;
  bool reachable = false;
  std::vector<std::array<uint8_t, 32>> capability_ids;
  std::vector<TagAssertion> tag_assertions;
};

struct CandidateChoice {
  std::vector<uint64_t> primary;
  std::vector<uint64_t> alternates;
  friend bool operator==(const CandidateChoice&, const CandidateChoice&) = default;
};

struct LeaderLimits {
  uint64_t default_count = 1;
  uint64_t max_alternates = 0;
  uint64_t max_count = 1;
  uint64_t max_all_candidates = 0;
};

struct AudienceCommitment {
  AudienceScopeCommitment scope{};
  friend bool operator==(const AudienceCommitment&, const AudienceCommitment&) = default;
};
struct AudienceOrg {
  org::OrgId org;
  friend bool operator==(const AudienceOrg&, const AudienceOrg&) = default;
};
// Tag 0 a scope commitment, tag 1 an org.
using LeaderAudience = std::variant<AudienceCommitment, AudienceOrg>;

struct LeaderInterest {
  uint64_t kind = 0;
  uint64_t consumer = 0;
  Duration interval;
  Duration lease;
  InterestSpec spec;
  bool org_marked = false;
  LeaderAudience audience;
  std::vector<uint64_t> primary;
  std::vector<uint64_t> alternates;

  // The commitment of a plain interest; the spec's scope for an org one.
  [[nodiscard]] AudienceScopeCommitment scope() const;
};

struct LeaderRegistration {
  CapabilityInterestKey key;
  std::vector<uint64_t> providers;
  std::vector<uint64_t> accepted;
  std::vector<Delivery> deliveries;
  bool created = false;
};

struct LeaderRegisterError {
  enum class Kind : uint8_t {
    TooManyCandidates = 0,
    NoProviderAccepted = 1,
    CountAboveMax = 2,
    ScopeConflict = 3,
    OrgRegistration = 4,  // the org path's own refusal; not produced here
    NotLeaderRegistration = 5,
    ConsumerMismatch = 6,
    InvalidConstraints = 7,
    InterestDigestMismatch = 8,
    ScopeMismatch = 9,
  };
  Kind kind{};
  uint64_t a = 0;  // candidates / requested / consumer
  uint64_t b = 0;  // max_all_candidates / max_count / sender
  SpecValidationError spec_error{};  // InvalidConstraints
  uint8_t which = 0;                  // ScopeMismatch: 0, 1 or 2
  friend bool operator==(const LeaderRegisterError&, const LeaderRegisterError&) = default;
};

// Pure. `fleet_root` is the entity tag assertions must come from.
[[nodiscard]] base::Result<CandidateChoice, LeaderRegisterError> resolve_candidates(
    const ProviderSelector& selector, const ResultMode& mode, const std::vector<CandidateProvider>& candidates,
    const AudienceScopeCommitment& scope, const std::array<uint8_t, 32>& fleet_root, const LeaderLimits& limits);

// A u64 node id is the graph id whose first 8 bytes are it, little-endian.
[[nodiscard]] Duration proximity_route_estimate(const ProximityGraph& graph, uint64_t target);

struct DeclarerRecord {
  uint64_t first = 0;
  uint64_t second = 0;
  std::vector<std::string> values;
};
// Ascending by the first value alone; records with equal first values end
// in no particular order.
void sort_declarers(std::vector<DeclarerRecord>& records);

class SensingLeader {
 public:
  SensingLeader(LeaderLimits limits, Duration max_lease, uint64_t max_rows_per_downstream, uint32_t miss_factor,
                const std::array<uint8_t, 32>& fleet_root)
      : relay(max_rows_per_downstream, miss_factor), limits_(limits), max_lease_(max_lease), fleet_root_(fleet_root) {}

  [[nodiscard]] base::Result<LeaderRegistration, LeaderRegisterError> register_capability_interest(
      const InterestSpec& spec, uint64_t consumer, Duration interval, Duration lease,
      const std::vector<CandidateProvider>& candidates, MonoTime now);
  [[nodiscard]] base::Result<LeaderRegistration, LeaderRegisterError> register_from_frame(
      const SensingInterestFrame& frame, uint64_t sender, const AudienceScopeCommitment& expected_scope,
      const AudienceScopeCommitment& node_scope, SensingFrameCounters& counters,
      const std::vector<CandidateProvider>& candidates, MonoTime now);

  [[nodiscard]] const LeaderInterest* interest(const CapabilityInterestKey& key) const;
  [[nodiscard]] const LeaderInterest* interest_seed(const CapabilityInterestKey& key) const { return interest(key); }
  [[nodiscard]] size_t interest_count() const { return interests_.size(); }
  [[nodiscard]] const LeaderLimits& limits() const { return limits_; }
  [[nodiscard]] Duration max_lease() const { return max_lease_; }
  [[nodiscard]] const std::array<uint8_t, 32>& fleet_root() const { return fleet_root_; }

  SensingRelay relay;

 private:
  LeaderLimits limits_;
  Duration max_lease_;
  std::array<uint8_t, 32> fleet_root_;
  absl::flat_hash_map<CapabilityInterestKey, LeaderInterest> interests_;
};

}  // namespace zav::zura::sensing
