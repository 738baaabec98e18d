// MigrationOrchestrator: the node that drives a migration keeps one record
// per daemon origin with its phase, from the start until the target's
// activation acknowledgement or an abort.
//
// Safe for concurrent use. A record sits behind its own mutex in a sharded
// map; no shard lock is held while a local snapshot is taken (a start in
// progress is reserved in a set instead). It runs on its caller's thread
// and returns the messages to send.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sharded_map.h"
#include "base/sharded_set.h"
#include "compute/migration_roles.h"
#include "compute/migration_wire.h"

namespace zav::compute {

struct MigrationState {
  std::optional<StateSnapshot> snapshot;
  base::MonoTime started_at{};
  base::MonoTime phase_entered_at{};
  uint64_t daemon_origin = 0;
  uint64_t source_node = 0;
  uint64_t target_node = 0;
  MigrationPhase phase = MigrationPhase::Snapshot;

  [[nodiscard]] base::Result<void, MigrationError> set_snapshot(StateSnapshot snapshot);
  void enter(MigrationPhase p);
};

struct MigrationRecord {
  MigrationState state;
  base::MonoTime created_at{};
  CausalLink snapshot_link;
  CausalLink target_head;
  uint64_t target_head_seq = 0;
  uint8_t step = 0;
};

class MigrationOrchestrator {
 public:
  MigrationOrchestrator(std::shared_ptr<DaemonRegistry> registry, uint64_t local_node,
                        std::shared_ptr<MigrationSourceHandler> source = nullptr)
      : registry_(std::move(registry)), local_node_(local_node), source_(std::move(source)) {}

  [[nodiscard]] base::Result<std::vector<MigrationMessage>, MigrationError> start_migration(uint64_t origin,
                                                                                           uint64_t source,
                                                                                           uint64_t target);
  [[nodiscard]] base::Result<MigrationMessage, MigrationError> on_snapshot_ready(uint64_t origin, base::Bytes chunk,
                                                                                uint64_t seq_through,
                                                                                uint32_t chunk_index,
                                                                                uint32_t total_chunks);
  [[nodiscard]] std::optional<MigrationPhase> status(uint64_t origin) const;
  [[nodiscard]] std::optional<uint64_t> source_node(uint64_t origin) const;
  [[nodiscard]] std::optional<uint64_t> target_node(uint64_t origin) const;
  [[nodiscard]] bool has_record(uint64_t origin) const { return records_.contains(origin); }
  [[nodiscard]] base::Result<MigrationMessage, MigrationError> abort_migration_with_reason(uint64_t origin,
                                                                                          MigrationFailureReason reason);

  // The steps the handler takes on RestoreComplete, ReplayComplete and
  // CleanupComplete; DaemonNotFound without a record.
  [[nodiscard]] base::Result<void, MigrationError> restore_complete_step(uint64_t origin);
  [[nodiscard]] base::Result<void, MigrationError> replay_complete_step(uint64_t origin, const CausalLink& head);
  [[nodiscard]] base::Result<void, MigrationError> cleanup_complete_step(uint64_t origin);
  // ActivateAck: the migration is over.
  bool remove_record(uint64_t origin) { return records_.remove(origin).has_value(); }

  [[nodiscard]] uint64_t local_node() const noexcept { return local_node_; }
  [[nodiscard]] const std::shared_ptr<DaemonRegistry>& registry() const noexcept { return registry_; }

 private:
  struct Locked {
    std::mutex mu;
    MigrationRecord r;
  };
  template <class F>
  base::Result<void, MigrationError> with_record(uint64_t origin, F&& f);

  std::shared_ptr<DaemonRegistry> registry_;
  uint64_t local_node_;
  std::shared_ptr<MigrationSourceHandler> source_;
  base::ShardedMap<uint64_t, std::shared_ptr<Locked>> records_;
  base::ShardedSet<uint64_t> starting_;
};

}  // namespace zav::compute
