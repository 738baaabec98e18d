// The node's entry point for subprotocol 0x0500: one handler plays
// orchestrator, source and target for the daemons concerned. For every
// inbound message it decodes the bytes, checks who sent them, advances the
// role state and returns the replies to send, each with its destination;
// it sends nothing itself.
//
// Safe for concurrent use; it never waits for I/O but it does take host
// mutexes (snapshots, replay), so the node calls it on its blocking pool.
// Who may ask for what: a snapshot request and an unsolicited snapshot
// both pass the orchestrator policy (local only unless configured), every
// later message must come from the principal its role recorded, and a
// daemon's secret key is sealed only to a target the policy names.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/sharded_map.h"
#include "compute/migration_orchestrator.h"
#include "compute/migration_roles.h"
#include "compute/migration_wire.h"
#include "zura/node/extension_slots.h"
#include "zura/node/inbound/migration_identity.h"

namespace zav::compute {

struct OrchestratorPolicy {
  enum class Kind : uint8_t { LocalOnly, AllowList, Any };
  Kind kind = Kind::LocalOnly;
  // Who may orchestrate (AllowList) and, under AllowList and Any, the only
  // targets a daemon's identity is sealed to for a remote orchestrator.
  std::shared_ptr<const absl::flat_hash_set<uint64_t>> allow;

  [[nodiscard]] bool admits(uint64_t from, uint64_t local) const;
  [[nodiscard]] bool may_seal_to(uint64_t target, uint64_t from, uint64_t local) const;
};

struct OutboundMigrationMessage {
  uint64_t dest_node = 0;
  base::Bytes payload;
};

// Opening a snapshot's identity envelope and the peers' static keys.
struct MigrationIdentity {
  // A keypair, nothing, or the envelope error's text.
  std::function<base::Result<std::optional<zura::EntityKeypair>, std::string>(const StateSnapshot&)> unseal_snapshot;
  std::function<std::optional<std::array<uint8_t, 32>>(uint64_t)> peer_static_key;

  [[nodiscard]] static MigrationIdentity from_node(zura::MigrationIdentityContext context);
};

struct MigrationCallbacks {
  std::function<void(uint64_t)> on_target_restored;
  std::function<void(uint64_t)> on_source_cleanup;
  std::function<bool()> is_ready;
  std::function<void(uint64_t, const MigrationFailureReason&)> on_failure;
};

inline constexpr size_t kMaxReassemblyBytesTotal = size_t{256} << 20;

class MigrationHandler final : public zura::MigrationSubprotocolHandler {
 public:
  struct Parts {
    uint64_t local_node = 0;
    OrchestratorPolicy policy;
    std::shared_ptr<MigrationOrchestrator> orchestrator;
    std::shared_ptr<MigrationSourceHandler> source;
    std::shared_ptr<MigrationTargetHandler> target;
    std::optional<MigrationIdentity> identity;
    MigrationCallbacks callbacks;
    size_t reassembly_cap = kMaxReassemblyBytesTotal;
  };
  explicit MigrationHandler(Parts parts) : p_(std::move(parts)) {}

  [[nodiscard]] base::Result<std::vector<OutboundMigrationMessage>, MigrationError> handle(
      std::span<const uint8_t> bytes, uint64_t from_node);
  // The node's slot: errors are dropped, as the peer learns nothing of them.
  std::vector<std::pair<base::Bytes, uint64_t>> handle_message(std::span<const uint8_t> message,
                                                               uint64_t from_node_id) override;

  [[nodiscard]] base::Result<std::vector<OutboundMigrationMessage>, MigrationError> fail_migration_with_reason(
      uint64_t origin, uint64_t dest_node, MigrationFailureReason reason);
  [[nodiscard]] base::Result<std::vector<OutboundMigrationMessage>, MigrationError> fail_migration(
      uint64_t origin, uint64_t dest_node, std::string text);

  // Bytes held by all reassemblers.
  [[nodiscard]] size_t reassembly_bytes() const noexcept { return reassembly_total_.load(); }
  [[nodiscard]] bool has_reassembler(uint64_t origin) const { return reassemblers_.contains(origin); }

 private:
  using Out = std::vector<OutboundMigrationMessage>;
  using Res = base::Result<Out, MigrationError>;
  struct Reassembly {
    std::mutex mu;
    SnapshotReassembler r;
    uint64_t sender = 0;
    size_t accounted = 0;
  };

  Res on_take_snapshot(const msg::TakeSnapshot& m, uint64_t from);
  Res on_snapshot_ready(msg::SnapshotReady m, uint64_t from);
  Res restore_on_target(msg::SnapshotReady m, uint64_t from, std::optional<uint64_t> source,
                        std::optional<uint64_t> orchestrator);
  Res restore_complete(const msg::RestoreComplete& m, uint64_t from);
  Res replay_complete(const msg::ReplayComplete& m, uint64_t from);
  Res cutover_notify(const msg::CutoverNotify& m, uint64_t from);
  Res cleanup_complete(const msg::CleanupComplete& m, uint64_t from);
  Res buffered_events(msg::BufferedEvents m, uint64_t from);
  Res activate_target(const msg::ActivateTarget& m, uint64_t from);
  Res activate_ack(const msg::ActivateAck& m, uint64_t from);
  Res migration_failed(const msg::MigrationFailed& m, uint64_t from);

  void drop_reassembler(uint64_t origin);
  [[nodiscard]] static base::Result<void, MigrationError> push(Out& out, uint64_t dest, const MigrationMessage& m);

  Parts p_;
  base::ShardedMap<uint64_t, std::shared_ptr<Reassembly>> reassemblers_;
  std::atomic<size_t> reassembly_total_{0};
};

}  // namespace zav::compute
