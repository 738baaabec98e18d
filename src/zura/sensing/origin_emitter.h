// OriginEmitter: a provider's emission streams, one slot per interest
// digest: whether the interest is registered here, the compiled predicate
// its beats are evaluated with, how often to emit, when the next beat is
// due and the stream's beat sequence. At most 1024 live registrations;
// past 8192 slots the retired ones are trimmed to 6144.
//
// Sequences only grow per (origin, incarnation): downstream gates drop a
// beat whose sequence does not move forward. A trimmed slot would forget
// its sequence, so the emitter keeps the highest sequence any trimmed slot
// had reached and starts every new slot there. Restarting the node with the
// same configured incarnation forgets every sequence in the same way;
// configure a higher incarnation for each restart.
//
// The stamp is raised by every registration that is not refused, every
// refusal beat and every emission tick, so a retirement decided on a stamp
// read earlier cannot undo a newer registration.
//
// Not thread-safe: the node keeps its emitter behind a mutex. The compiled
// predicate is immutable and may be evaluated after the lock is released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/clock.h"
#include "zura/sensing/attestation.h"

namespace zav::zura::sensing {

using base::MonoTime;

// Immutable; shared between a slot and the emission loop.
struct CompiledPredicate {
  CapabilityId capability;
  std::optional<Duration> duration_a;
  std::optional<Duration> duration_b;
  CanonicalConstraints constraints;
};

struct StreamRegistration {
  CapabilityId capability;
  Digest256 interest{};
  Duration emit_interval;
  MonoTime next_due{};
  std::optional<MonoTime> last_emitted;
  std::shared_ptr<const CompiledPredicate> predicate;
  AudienceScopeCommitment scope{};
  uint64_t refreshed = 0;
};

struct StreamSlot {
  std::optional<StreamRegistration> registration;
  uint64_t sequence = 0;
  uint64_t touched = 0;
};

struct EmitterRegistration {
  enum class Kind : uint8_t { Registered, Full, BelowFloor };
  Kind kind = Kind::Registered;
  Duration min_interval;  // BelowFloor
  friend bool operator==(const EmitterRegistration&, const EmitterRegistration&) = default;
};

using DueBeat = UnsignedAttestation;

// One beat the emission loop owes: the stream's fields and its predicate.
struct DueStream {
  DueBeat beat;  // status and reason left to the evaluation
  std::shared_ptr<const CompiledPredicate> predicate;
};

class OriginEmitter {
 public:
  static constexpr uint64_t kMaxLive = 1024;
  static constexpr size_t kTrimAbove = 8192;
  static constexpr size_t kTrimTo = 6144;

  // A zero `min_interval` means 50 ms.
  OriginEmitter(uint64_t origin, uint64_t incarnation, Duration min_interval);

  // The emitter's register (a C++ keyword).
  EmitterRegistration register_interest(const InterestSpec& spec, Duration requested, MonoTime now);
  DueBeat refusal_beat(const InterestSpec& spec, Duration floor, uint64_t generation);
  void retire_if_stale(const Digest256& interest, uint64_t stamp);
  // The emission tick: every live stream due at `now` takes its sequence,
  // moves its next due time and yields a beat to evaluate and sign.
  std::vector<DueStream> take_due(MonoTime now, uint64_t generation);

  [[nodiscard]] uint64_t stamp() const { return stamp_; }
  [[nodiscard]] uint64_t origin() const { return origin_; }
  [[nodiscard]] uint64_t incarnation() const { return incarnation_; }
  [[nodiscard]] Duration min_interval() const { return min_interval_; }
  [[nodiscard]] uint64_t live_registrations() const { return live_; }
  [[nodiscard]] size_t slot_count() const { return slots_.size(); }
  [[nodiscard]] uint64_t evicted_sequence_floor() const { return evicted_floor_; }
  [[nodiscard]] const StreamSlot* slot(const Digest256& interest) const;

 private:
  StreamSlot& slot_for(const Digest256& interest);
  void evict_retired();

  absl::flat_hash_map<Digest256, StreamSlot> slots_;
  uint64_t origin_;
  uint64_t incarnation_;
  uint64_t live_ = 0;
  uint64_t stamp_ = 0;
  Duration min_interval_;
  uint64_t evicted_floor_ = 0;  // highest sequence a trimmed slot had reached
};

}  // namespace zav::zura::sensing
