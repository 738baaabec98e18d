// The node-local halves of a live migration. The source takes the
// daemon's snapshot when asked, keeps the migration until cutover and then
// removes the daemon from its node; the target restores the daemon from
// the snapshot, keeps the events sent to it in sequence order, replays
// them and records the migration as completed.
//
// Safe for concurrent use: per origin each state sits behind its own mutex
// in a sharded map. Both call into the registry, whose host mutexes block:
// callers on runtime workers go through the blocking pool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sharded_map.h"
#include "base/sharded_set.h"
#include "compute/daemon_registry.h"
#include "compute/migration_error.h"
#include "compute/snapshot.h"

namespace zav::compute {

inline constexpr size_t kMaxPendingEvents = 1'000'000;
inline constexpr uint64_t kMaxPendingBytes = 64u << 20;

struct SourceMigrationState {
  std::vector<CausalEvent> held_events;
  StateSnapshot snapshot;
  base::MonoTime started_at{};
  uint64_t daemon_origin = 0;
  uint64_t target_node = 0;
  uint64_t orchestrator_node = 0;
  uint64_t held_bytes = 0;
  uint64_t snapshot_seq = 0;
  MigrationPhase phase = MigrationPhase::Snapshot;
};

class MigrationSourceHandler {
 public:
  explicit MigrationSourceHandler(std::shared_ptr<DaemonRegistry> registry) : registry_(std::move(registry)) {}

  // Takes the snapshot and opens the source state. From here until the
  // state is gone the registry refuses deliveries to the daemon, so no
  // event is applied to a copy that is already leaving.
  [[nodiscard]] base::Result<StateSnapshot, MigrationError> start_snapshot(uint64_t origin, uint64_t target,
                                                                          uint64_t orchestrator);
  [[nodiscard]] std::optional<uint64_t> orchestrator_node(uint64_t origin) const;
  [[nodiscard]] bool has_state(uint64_t origin) const { return states_.contains(origin); }
  // Drops the state; the daemon takes deliveries again.
  void abort(uint64_t origin);
  // After the hand-over: unregisters the daemon and drops the state.
  [[nodiscard]] base::Result<void, MigrationError> cleanup(uint64_t origin);
  // The hand-over at cutover: the held events, or nothing without a state.
  [[nodiscard]] std::optional<std::vector<CausalEvent>> cutover(uint64_t origin);

 private:
  struct Locked {
    std::mutex mu;
    SourceMigrationState s;
  };
  std::shared_ptr<DaemonRegistry> registry_;
  base::ShardedMap<uint64_t, std::shared_ptr<Locked>> states_;
  base::ShardedSet<uint64_t> snapshotting_;
};

struct TargetMigrationState {
  base::MonoTime started_at{};
  uint64_t daemon_origin = 0;
  uint64_t source_node = 0;
  uint64_t orchestrator_node = 0;
  uint64_t last_seq = 0;
  std::map<uint64_t, CausalEvent> pending;
  uint64_t pending_bytes = 0;
  MigrationPhase phase = MigrationPhase::Restore;

  [[nodiscard]] std::optional<CausalEvent> remove_pending(uint64_t seq);
  // Adds events in order; BufferFull stops at the first that does not fit,
  // keeping those before it.
  [[nodiscard]] base::Result<void, MigrationError> buffer(std::vector<CausalEvent> events);
};

struct CompletedTargetState {
  uint64_t orchestrator_node = 0;
  uint64_t last_seq = 0;
  base::MonoTime completed_at{};
};

class MigrationTargetHandler {
 public:
  struct Locked {
    std::mutex mu;
    TargetMigrationState s;
  };
  struct RestoreRequest {
    StateSnapshot snapshot;
    uint64_t daemon_origin = 0;
    uint64_t source_node = 0;
    uint64_t orchestrator_node = 0;
  };

  MigrationTargetHandler(std::shared_ptr<DaemonRegistry> registry, std::shared_ptr<DaemonFactoryRegistry> factories)
      : registry_(std::move(registry)), factories_(std::move(factories)) {}

  [[nodiscard]] base::Result<void, MigrationError> restore_snapshot(RestoreRequest request, zura::EntityKeypair keypair,
                                                                   std::unique_ptr<ZuraDaemon> daemon,
                                                                   DaemonHostConfig config);
  // Replays the pending events contiguous from last_seq + 1; run with the
  // state's mutex held.
  [[nodiscard]] static base::Result<void, MigrationError> drain_pending(DaemonRegistry& registry,
                                                                       TargetMigrationState& state);
  [[nodiscard]] base::Result<void, MigrationError> complete(uint64_t origin);
  void abort(uint64_t origin);
  [[nodiscard]] std::optional<uint64_t> orchestrator_node(uint64_t origin) const;
  [[nodiscard]] std::shared_ptr<Locked> state(uint64_t origin) const { return states_.get(origin).value_or(nullptr); }
  [[nodiscard]] std::optional<CompletedTargetState> completed(uint64_t origin) const { return completed_.get(origin); }

  [[nodiscard]] const std::shared_ptr<DaemonRegistry>& registry() const noexcept { return registry_; }
  [[nodiscard]] const std::shared_ptr<DaemonFactoryRegistry>& factories() const noexcept { return factories_; }

 private:
  std::shared_ptr<DaemonRegistry> registry_;
  std::shared_ptr<DaemonFactoryRegistry> factories_;
  base::ShardedMap<uint64_t, std::shared_ptr<Locked>> states_;
  base::ShardedMap<uint64_t, CompletedTargetState> completed_;
};

}  // namespace zav::compute
