// Pelox: the log manager of a node. It opens log files by channel name,
// hands out the same file for every later open of that name, keeps every
// file it opened until it is released itself, and places persistent files
// under its persistent directory.
//
// Safe for concurrent use; held by std::shared_ptr (`open_file` keeps the
// manager alive until it completes). Opens of names already open take one
// shard's shared lock; concurrent opens of one new name share one creation
// and one recovery.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "pelox/config.h"
#include "pelox/error.h"
#include "pelox/file.h"
#include "rt/asio.h"
#include "zura/channel/auth_guard.h"
#include "zura/channel/channel_name.h"

namespace zav::zura {
class ZuraNode;
}

namespace zav::pelox {

// The wirings that connect a manager's files to a mesh node, for
// replication and for the greedy cache (not built yet).
class ReplicationWiring;
class GreedyWiring;

struct PeloxOptions {
  // Root of every persistent file; absent for a memory-only manager.
  std::optional<std::filesystem::path> persistent_dir{};
  // Consulted before every open when present, as (principal, name).
  std::shared_ptr<const zura::AuthGuard> auth_guard{};
  zura::AclPrincipal principal{};
};

class Pelox : public std::enable_shared_from_this<Pelox> {
 public:
  // Touches no file: directories are made when persistent files open.
  [[nodiscard]] static std::shared_ptr<Pelox> create(PeloxOptions options = {});

  ~Pelox();
  Pelox(const Pelox&) = delete;
  Pelox& operator=(const Pelox&) = delete;

  // The file open under `name`, or a new one built from `config`: a
  // persistent file is recovered from disk on the blocking pool of the
  // awaiting task's runtime, and its fsync task started there. A second open
  // of a name ignores `config` except `replication`, which must match.
  // Refusals: `Unauthorized`; `Channel` for replication without wiring,
  // persistence without a persistent directory, a mismatching reopen, or a
  // tail buffer above kMaxTailBuffer; `Io` from recovery (nothing is
  // registered then). Must be awaited on a runtime. Cancelling the wait
  // leaves a started creation to finish and register the file.
  [[nodiscard]] rt::Task<base::Result<PeloxFile, PeloxError>> open_file(zura::ChannelName name,
                                                                        PeloxFileConfig config);
  // The file under `name` when it already exists, never creating one: the
  // registered file, or, for a persistent `config`, the file recovered from
  // the channel's directory when that directory is on disk; none otherwise.
  // Refusals as `open_file`. Must be awaited on a runtime.
  [[nodiscard]] rt::Task<base::Result<std::optional<PeloxFile>, PeloxError>> open_existing(
      zura::ChannelName name, PeloxFileConfig config = {});
  // Drops the manager's registration of `name` when nothing else holds the
  // file (no handle outside the manager, no replication): its memory and
  // descriptors go with it. A persistent file stays on disk for a later
  // open; a memory-only file's records are gone. True when released.
  bool release_file(const zura::ChannelName& name);

  // Wires the manager to `node` for replication, once: a second call keeps
  // the first wiring. Must precede every open of a replicated file.
  void enable_replication(std::shared_ptr<zura::ZuraNode> node);
  // Replication runtimes running; 0 before enable_replication.
  [[nodiscard]] size_t replication_runtime_count() const;
  // The replication counters in the Prometheus text format; empty before
  // enable_replication.
  [[nodiscard]] std::string replication_prometheus_text() const;
  // The role of this node for the replicated log `name` (0 Leader, 1
  // Replica, 2 Candidate, 3 Idle); none when no runtime serves it.
  [[nodiscard]] std::optional<uint8_t> replication_role(const zura::ChannelName& name) const;
  // The node this node believes leads the replicated log `name`; none when
  // no runtime serves it or it holds no belief.
  [[nodiscard]] std::optional<uint64_t> replication_leader(const zura::ChannelName& name) const;

  [[nodiscard]] const std::optional<std::filesystem::path>& persistent_dir() const { return persistent_dir_; }
  // Files registered (opens in progress not counted).
  [[nodiscard]] size_t file_count() const;

 private:
  struct Files;
  struct OpenSlot;
  friend struct PeloxOpen;

  explicit Pelox(PeloxOptions options);

  // The reopen rule: a requested replication configuration must match the
  // one the open file's replication runtime was started with.
  [[nodiscard]] base::Result<void, PeloxError> ensure_reopen_replication_matches(
      const zura::ChannelName& name, const std::optional<ReplicationConfig>& requested) const;

  // Starts the replication runtime of a newly opened file and registers it,
  // replacing (and shutting down) one registered under the same channel id.
  [[nodiscard]] base::Result<void, PeloxError> spawn_replication_for(const PeloxFile& file,
                                                                     const ReplicationConfig& config);

  const std::optional<std::filesystem::path> persistent_dir_;
  const std::shared_ptr<const zura::AuthGuard> auth_guard_;
  const zura::AclPrincipal principal_;
  std::unique_ptr<Files> files_;
  mutable std::shared_mutex wiring_mu_;
  std::shared_ptr<ReplicationWiring> replication_wiring_;  // under wiring_mu_
  std::shared_ptr<GreedyWiring> greedy_wiring_;            // under wiring_mu_
};

}  // namespace zav::pelox
