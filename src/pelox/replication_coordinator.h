// The role machine of one replicated log on this node. Every change is
// checked against a fixed table, serialised by a FIFO async lock held
// across the chain-tag announce or withdraw, and counted.
//
// There are no election terms: nodes that cannot hear each other may each
// lead, and records they accept under the same seq are not reconciled when
// they meet again (a replica checks only that a batch continues its log).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "base/clock.h"
#include "bus/adapter_error.h"
#include "pelox/replication_config.h"
#include "pelox/replication_heartbeat.h"
#include "pelox/replication_metrics.h"
#include "rt/semaphore.h"
#include "zura/node/discovery_tag_sinks.h"

namespace zav::pelox {

enum class TransitionReason : uint8_t {
  Start = 0,
  LeaderTimeout = 1,
  WonElection = 2,
  LostElection = 3,
  LeaderStop = 4,
  ReplicaUnderCapacity = 5,
  LeaderUnderCapacity = 6,
  CandidateUnderCapacity = 7,
  Shutdown = 8,
  StepDown = 9,
};

struct RoleTransition {
  ReplicationRole from;
  ReplicationRole to;
  TransitionReason reason;
  friend bool operator==(const RoleTransition&, const RoleTransition&) = default;
};

struct TransitionError {
  enum class Kind : uint8_t { InvalidReason, NotAllowed, Sink };
  Kind kind;
  ReplicationRole from;
  ReplicationRole to;
  TransitionReason reason;
  std::optional<bus::AdapterError> sink;
};

enum class TransitionEventKind : uint8_t {
  BecameReplica = 0,
  Stopped = 1,
  BecameLeader = 2,
  SteppedDown = 3,
  LeaderStopped = 4,
};

struct TransitionEvent {
  TransitionEventKind kind;
  uint64_t chain_id;
  base::MonoTime at;
};

// nullopt: the Idle -> Idle shutdown, which changes nothing.
using TransitionResult = base::Result<std::optional<RoleTransition>, TransitionError>;

class ReplicationCoordinator {
 public:
  ReplicationCoordinator(ReplicationConfig config, std::string channel, uint64_t chain_id,
                         std::shared_ptr<zura::ChainTagSink> sink, std::shared_ptr<ChannelCounters> counters);

  [[nodiscard]] ReplicationRole role() const;
  rt::Task<TransitionResult> transition_to(ReplicationRole to, TransitionReason reason);
  void fire_transition(const TransitionEvent& event) const;
  // Replaces the observer of accepted transitions (none by default).
  void set_observer(std::function<void(const TransitionEvent&)> observer);

  void raise_announced_seq(uint64_t seq) noexcept;
  [[nodiscard]] uint64_t announced_seq() const noexcept { return announced_seq_.load(std::memory_order_acquire); }
  [[nodiscard]] const ReplicationConfig& config() const { return config_; }
  [[nodiscard]] const std::string& channel() const { return channel_; }
  [[nodiscard]] uint64_t chain_id() const { return chain_id_; }
  [[nodiscard]] ChannelCounters& counters() const { return *counters_; }

 private:
  ReplicationConfig config_;
  std::string channel_;
  uint64_t chain_id_;
  std::shared_ptr<zura::ChainTagSink> sink_;
  std::shared_ptr<ChannelCounters> counters_;
  std::atomic<uint64_t> announced_seq_{0};
  rt::AsyncMutex transition_mu_;
  mutable std::shared_mutex observer_mu_;
  std::shared_ptr<std::function<void(const TransitionEvent&)>> observer_;
  mutable std::mutex role_mu_;
  ReplicationRole role_ = ReplicationRole::Idle;
};

// Whether the table allows (from, to) for `reason`: nullopt when it does,
// else the refusal's kind.
[[nodiscard]] std::optional<TransitionError::Kind> check_transition(ReplicationRole from, ReplicationRole to,
                                                                   TransitionReason reason);

}  // namespace zav::pelox
