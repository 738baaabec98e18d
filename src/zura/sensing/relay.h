// SensingRelay: the part of a rendezvous leader between the providers it
// registered with and the consumers registered with it. Per provider key a
// branch holds the downstream rows (its own `InterestTable`), a cell
// watching the provider's beats and the last admitted attestation, handed
// at once to a consumer that joins later. An arriving attestation passes
// the relay's own gate; each live downstream then gets it at most once per
// its own interval, a change of status at once. The relay only decides;
// the caller sends the deliveries after releasing the leader's lock.
//
// A `Delivery` carries the whole view; the node's deliveries read their
// (key, incarnation, sequence, live) from it.
//
// Not thread-safe: it lives inside the leader, behind the leader's mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "zura/sensing/attestation.h"
#include "zura/sensing/incarnation_gate.h"
#include "zura/sensing/interest_table.h"
#include "zura/sensing/observation_cell.h"

namespace zav::zura::sensing {

struct DeliverySlot {
  std::optional<std::pair<uint64_t, uint64_t>> last_forwarded;  // (incarnation, sequence)
  MonoTime next_allowed{};
  bool suppressed = false;
  uint8_t last_status = 0xFF;  // none yet
};

// A branch: its cached attestation, its cell and the delivery slots of its
// downstreams (kept with the branch, so a beat's plan looks each one up
// without hashing the key again).
struct RelayKeyState {
  std::optional<AttestationView> cached;
  ObservationCell cell;
  absl::flat_hash_map<DownstreamId, DeliverySlot> slots;
};

struct Delivery {
  DownstreamId downstream;
  AttestationView attestation;
  bool live = false;
};

class SensingRelay {
 public:
  SensingRelay(uint64_t max_rows_per_downstream, uint32_t miss_factor)
      : table(max_rows_per_downstream), miss_factor_(miss_factor) {}

  [[nodiscard]] base::Result<std::optional<Delivery>, TableRegisterError> register_downstream(
      const ProviderInterestKey& key, DownstreamId downstream, Duration interval, Duration lease,
      const AudienceScopeCommitment& scope, MonoTime now);
  [[nodiscard]] std::vector<Delivery> on_attestation(MonoTime now, const AttestationView& view, bool live_beat);
  void gc_dead_slots(MonoTime now);
  void reclaim_branch(const ProviderInterestKey& key);
  [[nodiscard]] std::vector<uint64_t> branch_providers() const;
  void disrupt_provider(uint64_t provider, uint8_t cause);

  [[nodiscard]] const RelayKeyState* key_state(const ProviderInterestKey& key) const;
  [[nodiscard]] const DeliverySlot* slot(const ProviderInterestKey& key, DownstreamId d) const;
  [[nodiscard]] size_t slot_count() const;
  [[nodiscard]] uint32_t miss_factor() const { return miss_factor_; }
  [[nodiscard]] const IncarnationSeqGate& gate() const { return gate_; }

  // The relay's downstream rows; the leader and the node's removal paths
  // work on it directly.
  InterestTable table;

 private:
  IncarnationSeqGate gate_;
  absl::flat_hash_map<ProviderInterestKey, RelayKeyState> key_states_;
  uint32_t miss_factor_;
};

}  // namespace zav::zura::sensing
