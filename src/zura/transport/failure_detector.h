// FailureDetector: from the heartbeats a node receives, which peers are
// alive, suspected or failed.
//
// Silence is counted in whole timeouts at each `check`: `suspicion_threshold`
// of them make a peer Suspected, `failure_threshold` make it Failed. Every
// failure and every recovery (a heartbeat from a Failed peer) takes a new
// epoch from a detector-wide counter; a later verdict check compares it with
// the peer's current epoch to tell whether the verdict still holds. Nodes
// are added by their first heartbeat and leave only through `forget`.
//
// Safe for concurrent use. Each operation on a node holds its shard's write
// lock only; `check` holds one shard's lock at a time. Callbacks run after
// every lock of the detector is released, so they may call back into it,
// and may find the node already changed: the epoch tells.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/cache_padded.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/sharded_map.h"
#include "base/socket_addr.h"

namespace zav::zura {

struct FailureDetectorConfig {
  base::Duration timeout = base::Duration::from_secs(30);  // the unit of silence
  // Carried for the node's settings; the detector does not read it.
  base::Duration secondary_timeout = base::Duration::from_secs(60);
  uint32_t failure_threshold = 3;
  uint32_t suspicion_threshold = 2;
};

enum class NodeStatus : uint8_t { Alive = 0, Suspected = 1, Failed = 2 };

struct PeerFailureEvent {
  base::SocketAddr addr;
  uint64_t node_id = 0;
  uint64_t incarnation = 0;
  uint64_t epoch = 0;
  bool recovered = false;
  friend bool operator==(const PeerFailureEvent&, const PeerFailureEvent&) = default;
};

using PeerFailureCallback = std::function<void(const PeerFailureEvent&)>;

class FailureDetector {
 public:
  // The record of one tracked node. It is the detector's own type: the
  // capability model's availability enumeration has the same name in the
  // same namespace, and both must be usable in one translation unit.
  struct NodeState {
    base::MonoTime last_heartbeat;
    base::SocketAddr addr;     // where the last heartbeat came from
    uint64_t incarnation = 0;  // the last non-zero incarnation heard
    uint64_t epoch = 0;        // of the last failure or recovery
    uint32_t missed = 0;       // whole timeouts of silence at the last overdue check
    NodeStatus status = NodeStatus::Alive;
  };

  explicit FailureDetector(FailureDetectorConfig config);
  [[nodiscard]] static std::shared_ptr<FailureDetector> with_config(FailureDetectorConfig config) {
    return std::make_shared<FailureDetector>(config);
  }
  FailureDetector(const FailureDetector&) = delete;
  FailureDetector& operator=(const FailureDetector&) = delete;

  // Install once, before the detector is shared.
  void set_on_failure(PeerFailureCallback cb);
  void set_on_recovery(PeerFailureCallback cb);

  // Records a heartbeat on the session `incarnation` (0: none known). A
  // heartbeat from a Failed node is a recovery and fires `on_recovery`.
  void heartbeat_for_incarnation(uint64_t node_id, const base::SocketAddr& addr, uint64_t incarnation);
  // Evaluates every tracked node; fires `on_failure` for each node that
  // became Failed, in the order they were found.
  void check();

  // Drops the node's state: only while its incarnation is `incarnation`,
  // or unconditionally when `incarnation` is 0. True if one was dropped.
  bool forget(uint64_t node_id, uint64_t incarnation);
  [[nodiscard]] size_t tracked() const { return nodes_.size(); }

  [[nodiscard]] std::vector<uint64_t> failed_nodes() const;
  [[nodiscard]] std::optional<NodeStatus> status(uint64_t node_id) const;
  // The node's epoch, absent when it is not tracked.
  [[nodiscard]] std::optional<uint64_t> epoch(uint64_t node_id) const;
  [[nodiscard]] std::optional<NodeState> node_state(uint64_t node_id) const;
  [[nodiscard]] const FailureDetectorConfig& config() const noexcept { return config_; }

 private:
  uint64_t take_epoch() noexcept {
    return next_epoch_->fetch_add(1, std::memory_order_relaxed);
  }

  const FailureDetectorConfig config_;
  base::ShardedMap<uint64_t, NodeState> nodes_;
  std::shared_ptr<const PeerFailureCallback> on_failure_;
  std::shared_ptr<const PeerFailureCallback> on_recovery_;
  base::CachePadded<std::atomic<uint64_t>> next_epoch_{1};
};

}  // namespace zav::zura
