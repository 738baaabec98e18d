// DaemonHost: one hosted daemon with its identity, its causal chain (head
// link and head payload), the horizon of origins it has consumed and its
// subscription ledger.
//
// Not thread-safe: the registry keeps each host behind its own mutex and
// runs every operation with it held. The ledger is shared by reference and
// safe for concurrent use on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/bytes.h"
#include "base/error.h"
#include "compute/causal_event.h"
#include "compute/daemon.h"
#include "compute/daemon_error.h"
#include "compute/snapshot.h"
#include "zura/identity/entity_keypair.h"

namespace zav::zura {
struct ChainState;
}

namespace zav::compute {

// The subscription ledger keyed by (node id, channel). Safe for concurrent
// use.
class BindingLedger {
 public:
  void insert(SubscriptionBinding binding);
  bool remove(uint64_t node_id, std::string_view channel);
  [[nodiscard]] std::vector<SubscriptionBinding> snapshot() const;
  [[nodiscard]] size_t size() const;

 private:
  mutable std::mutex mu_;
  absl::flat_hash_map<std::pair<uint64_t, std::string>, SubscriptionBinding> map_;
};

// The 64-bit Bloom summary of a horizon: three probes per origin from
// XXH3-64 of its 8 little-endian bytes.
[[nodiscard]] uint64_t horizon_summary(const Horizon& horizon) noexcept;
// XXH3-64 of the link's 32 bytes followed by the payload.
[[nodiscard]] uint64_t causal_parent_hash(const CausalLink& link, std::span<const uint8_t> payload) noexcept;

class DaemonHost {
 public:
  [[nodiscard]] static DaemonHost create(std::unique_ptr<ZuraDaemon> daemon, zura::EntityKeypair keypair,
                                         DaemonHostConfig config = {});
  // `fork_start` is the chain start of `fork_entity`; its origin must be the
  // keypair's.
  [[nodiscard]] static base::Result<DaemonHost, DaemonError> from_fork(std::unique_ptr<ZuraDaemon> daemon,
                                                                      zura::EntityKeypair keypair,
                                                                      const zura::ChainState& fork_start,
                                                                      DaemonHostConfig config = {});
  [[nodiscard]] static base::Result<DaemonHost, DaemonError> from_snapshot(std::unique_ptr<ZuraDaemon> daemon,
                                                                          zura::EntityKeypair keypair,
                                                                          const StateSnapshot& snapshot,
                                                                          DaemonHostConfig config = {});

  DaemonHost(DaemonHost&&) noexcept = default;
  DaemonHost& operator=(DaemonHost&&) noexcept = default;

  // Runs the event through the daemon and extends the chain by its outputs.
  [[nodiscard]] base::Result<std::vector<CausalEvent>, DaemonError> apply(const CausalEvent& event);
  // Nothing when the daemon keeps no state.
  [[nodiscard]] std::optional<StateSnapshot> build_snapshot() const;
  [[nodiscard]] std::vector<SubscriptionBinding> bindings_snapshot() const { return bindings_->snapshot(); }

  [[nodiscard]] const zura::EntityKeypair& keypair() const noexcept { return keypair_; }
  [[nodiscard]] ZuraDaemon& daemon() noexcept { return *daemon_; }
  [[nodiscard]] const ZuraDaemon& daemon() const noexcept { return *daemon_; }
  [[nodiscard]] uint64_t origin_hash() const noexcept { return origin_hash_; }
  [[nodiscard]] const CausalLink& head_link() const noexcept { return head_link_; }
  [[nodiscard]] const base::Bytes& head_payload() const noexcept { return head_payload_; }
  [[nodiscard]] const Horizon& horizon() const noexcept { return horizon_; }
  [[nodiscard]] uint64_t horizon_version() const noexcept { return horizon_version_; }
  [[nodiscard]] const std::shared_ptr<BindingLedger>& bindings() const noexcept { return bindings_; }
  [[nodiscard]] const DaemonHostConfig& config() const noexcept { return config_; }
  [[nodiscard]] uint64_t events_processed() const noexcept { return events_processed_; }
  [[nodiscard]] uint64_t outputs_emitted() const noexcept { return outputs_emitted_; }
  [[nodiscard]] uint64_t process_failures() const noexcept { return process_failures_; }

 private:
  DaemonHost(std::unique_ptr<ZuraDaemon> daemon, zura::EntityKeypair keypair, DaemonHostConfig config);

  zura::EntityKeypair keypair_;
  std::unique_ptr<ZuraDaemon> daemon_;
  base::Bytes head_payload_;
  uint64_t origin_hash_ = 0;
  CausalLink head_link_;
  Horizon horizon_;
  uint64_t horizon_version_ = 0;
  std::shared_ptr<BindingLedger> bindings_;
  DaemonHostConfig config_;
  uint64_t events_processed_ = 0;
  uint64_t outputs_emitted_ = 0;
  uint64_t process_failures_ = 0;
};

}  // namespace zav::compute
