#include "pelox/replication_coordinator.h"

#include <initializer_list>
#include <utility>

namespace zav::pelox {

namespace {

std::optional<TransitionEventKind> event_kind_of(ReplicationRole from, ReplicationRole to) {
  if (from == ReplicationRole::Idle && to == ReplicationRole::Replica) return TransitionEventKind::BecameReplica;
  if ((from == ReplicationRole::Replica || from == ReplicationRole::Candidate) && to == ReplicationRole::Idle) return TransitionEventKind::Stopped;
  if (from == ReplicationRole::Candidate && to == ReplicationRole::Leader) return TransitionEventKind::BecameLeader;
  if (from == ReplicationRole::Leader && to == ReplicationRole::Replica) return TransitionEventKind::SteppedDown;
  if (from == ReplicationRole::Leader && to == ReplicationRole::Idle) return TransitionEventKind::LeaderStopped;
  return std::nullopt;
}

}  // namespace

std::optional<TransitionError::Kind> check_transition(ReplicationRole from, ReplicationRole to, TransitionReason reason) {
  using K = TransitionError::Kind;
  if (to == ReplicationRole::Idle && reason == TransitionReason::Shutdown) return std::nullopt;
  auto only = [&](std::initializer_list<TransitionReason> allowed) -> std::optional<K> {
    for (TransitionReason a : allowed) {
      if (a == reason) return std::nullopt;
    }
    return K::InvalidReason;
  };
  switch (from) {
    case ReplicationRole::Leader:
      if (to == ReplicationRole::Replica) return only({TransitionReason::StepDown});
      if (to == ReplicationRole::Idle) return only({TransitionReason::LeaderStop, TransitionReason::LeaderUnderCapacity});
      return K::NotAllowed;
    case ReplicationRole::Replica:
      if (to == ReplicationRole::Candidate) return only({TransitionReason::LeaderTimeout});
      if (to == ReplicationRole::Idle) return only({TransitionReason::ReplicaUnderCapacity});
      return K::NotAllowed;
    case ReplicationRole::Candidate:
      if (to == ReplicationRole::Leader) return only({TransitionReason::WonElection});
      if (to == ReplicationRole::Replica) return only({TransitionReason::LostElection});
      if (to == ReplicationRole::Idle) return only({TransitionReason::CandidateUnderCapacity});
      return K::NotAllowed;
    case ReplicationRole::Idle:
      if (to == ReplicationRole::Replica) return only({TransitionReason::Start});
      if (to == ReplicationRole::Idle) return K::InvalidReason;
      return K::NotAllowed;
  }
  return K::NotAllowed;
}

ReplicationCoordinator::ReplicationCoordinator(ReplicationConfig config, std::string channel, uint64_t chain_id,
                                               std::shared_ptr<zura::ChainTagSink> sink,
                                               std::shared_ptr<ChannelCounters> counters)
    : config_(std::move(config)),
      channel_(std::move(channel)),
      chain_id_(chain_id),
      sink_(std::move(sink)),
      counters_(counters ? std::move(counters) : std::make_shared<ChannelCounters>()) {}

ReplicationRole ReplicationCoordinator::role() const {
  std::lock_guard lk(role_mu_);
  return role_;
}

void ReplicationCoordinator::raise_announced_seq(uint64_t seq) noexcept {
  uint64_t cur = announced_seq_.load(std::memory_order_relaxed);
  while (cur < seq && !announced_seq_.compare_exchange_weak(cur, seq, std::memory_order_acq_rel)) {
  }
}

void ReplicationCoordinator::set_observer(std::function<void(const TransitionEvent&)> observer) {
  std::unique_lock lk(observer_mu_);
  observer_ = observer ? std::make_shared<std::function<void(const TransitionEvent&)>>(std::move(observer)) : nullptr;
}

void ReplicationCoordinator::fire_transition(const TransitionEvent& event) const {
  std::shared_lock lk(observer_mu_);
  if (observer_) (*observer_)(event);
}

rt::Task<TransitionResult> ReplicationCoordinator::transition_to(ReplicationRole to, TransitionReason reason) {
  auto guard = co_await transition_mu_.lock();
  ReplicationRole from;
  {
    std::lock_guard lk(role_mu_);
    from = role_;
    if (from == ReplicationRole::Idle && to == ReplicationRole::Idle && reason == TransitionReason::Shutdown) co_return std::optional<RoleTransition>{};
    if (auto refused = check_transition(from, to, reason)) {
      co_return base::fail(TransitionError{*refused, from, to, reason, std::nullopt});
    }
    role_ = to;
  }
  if (to == ReplicationRole::Leader) counters_->add(ReplicationCounter::LeaderChanges);
  if (reason == TransitionReason::LeaderTimeout) counters_->add(ReplicationCounter::ElectionThrash);

  std::optional<bus::AdapterError> sink_error;
  if (sink_) {
    base::Result<void, bus::AdapterError> r{};
    if (to == ReplicationRole::Idle) {
      r = co_await sink_->withdraw_chain(chain_id_);
    } else if ((from == ReplicationRole::Idle && to == ReplicationRole::Replica) || (from == ReplicationRole::Candidate && to == ReplicationRole::Leader)) {
      r = co_await sink_->announce_chain(chain_id_, announced_seq());
    }
    if (!r) sink_error = std::move(r.error());
  }
  if (sink_error) {
    if (to == ReplicationRole::Idle) counters_->add(ReplicationCounter::AnnounceDivergence);
    co_return base::fail(TransitionError{TransitionError::Kind::Sink, from, to, reason, std::move(sink_error)});
  }
  if (auto kind = event_kind_of(from, to)) fire_transition(TransitionEvent{*kind, chain_id_, base::mono_now()});
  co_return std::optional<RoleTransition>(RoleTransition{from, to, reason});
}

}  // namespace zav::pelox
