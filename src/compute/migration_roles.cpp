#include "compute/migration_roles.h"

#include <fmt/format.h>

#include "base/saturating.h"

namespace zav::compute {

namespace {

MigrationError carried(const DaemonError& e) { return MigrationError::state_failed(e.to_string()); }

}  // namespace

base::Result<StateSnapshot, MigrationError> MigrationSourceHandler::start_snapshot(uint64_t origin, uint64_t target,
                                                                                  uint64_t orchestrator) {
  if (!registry_->contains(origin)) return base::fail(MigrationError::daemon_not_found(origin));
  if (states_.contains(origin)) return base::fail(MigrationError::already_migrating(origin));
  if (!snapshotting_.insert(origin)) return base::fail(MigrationError::already_migrating(origin));
  struct Unmark {
    base::ShardedSet<uint64_t>& set;
    uint64_t origin;
    ~Unmark() { (void)set.remove(origin); }
  } unmark{snapshotting_, origin};
  // Marked before the snapshot takes the host's mutex: a delivery after the
  // snapshot is refused rather than lost.
  if (!registry_->mark_migrating(origin)) return base::fail(MigrationError::already_migrating(origin));
  auto fail_unmarked = [&](MigrationError e) {
    registry_->clear_migrating(origin);
    return base::fail(std::move(e));
  };
  auto snap = registry_->snapshot(origin);
  if (!snap) return fail_unmarked(carried(snap.error()));
  if (!*snap) return fail_unmarked(MigrationError::state_failed("daemon is stateless or snapshot failed"));
  auto locked = std::make_shared<Locked>();
  locked->s.snapshot = **snap;
  locked->s.started_at = base::mono_now();
  locked->s.daemon_origin = origin;
  locked->s.target_node = target;
  locked->s.orchestrator_node = orchestrator;
  locked->s.snapshot_seq = (*snap)->through_seq;
  if (!states_.insert(origin, std::move(locked))) return fail_unmarked(MigrationError::already_migrating(origin));
  return std::move(**snap);
}

std::optional<uint64_t> MigrationSourceHandler::orchestrator_node(uint64_t origin) const {
  auto st = states_.get(origin);
  if (!st) return std::nullopt;
  std::lock_guard lk((*st)->mu);
  return (*st)->s.orchestrator_node;
}

void MigrationSourceHandler::abort(uint64_t origin) {
  if (states_.remove(origin)) registry_->clear_migrating(origin);
}

base::Result<void, MigrationError> MigrationSourceHandler::cleanup(uint64_t origin) {
  auto st = states_.get(origin);
  if (!st) return {};
  {
    std::lock_guard lk((*st)->mu);
    if ((*st)->s.phase != MigrationPhase::Cutover) {
      return base::fail(MigrationError::wrong_phase(MigrationPhase::Cutover, (*st)->s.phase));
    }
  }
  (void)registry_->unregister(origin);  // a daemon already gone is what cleanup wants
  (void)states_.remove(origin);
  registry_->clear_migrating(origin);
  return {};
}

std::optional<std::vector<CausalEvent>> MigrationSourceHandler::cutover(uint64_t origin) {
  auto st = states_.get(origin);
  if (!st) return std::nullopt;
  std::lock_guard lk((*st)->mu);
  (*st)->s.phase = MigrationPhase::Cutover;
  (*st)->s.held_bytes = 0;
  return std::exchange((*st)->s.held_events, {});
}

std::optional<CausalEvent> TargetMigrationState::remove_pending(uint64_t seq) {
  auto it = pending.find(seq);
  if (it == pending.end()) return std::nullopt;
  CausalEvent e = std::move(it->second);
  pending.erase(it);
  pending_bytes -= std::min<uint64_t>(pending_bytes, e.payload.size());
  return e;
}

base::Result<void, MigrationError> TargetMigrationState::buffer(std::vector<CausalEvent> events) {
  for (auto& e : events) {
    if (pending.size() >= kMaxPendingEvents ||
        base::saturating_add(pending_bytes, static_cast<uint64_t>(e.payload.size())) > kMaxPendingBytes) {
      return base::fail(MigrationError::buffer_full(pending.size(), pending_bytes));
    }
    const uint64_t seq = e.link.sequence;
    (void)remove_pending(seq);
    pending_bytes = base::saturating_add(pending_bytes, static_cast<uint64_t>(e.payload.size()));
    pending.insert_or_assign(seq, std::move(e));
  }
  return {};
}

base::Result<void, MigrationError> MigrationTargetHandler::restore_snapshot(RestoreRequest request,
                                                                           zura::EntityKeypair keypair,
                                                                           std::unique_ptr<ZuraDaemon> daemon,
                                                                           DaemonHostConfig config) {
  const uint64_t origin = request.daemon_origin;
  if (states_.contains(origin)) return base::fail(MigrationError::already_migrating(origin));
  const uint64_t computed = request.snapshot.entity_id.origin_hash();
  if (computed != origin) {
    return base::fail(MigrationError::state_failed(
        fmt::format("snapshot origin {:#x} does not match daemon {:#x}", computed, origin)));
  }
  auto host = DaemonHost::from_snapshot(std::move(daemon), std::move(keypair), request.snapshot, config);
  if (!host) return base::fail(carried(host.error()));
  // Until activation the move can still be aborted, which drops this copy:
  // producers are refused meanwhile rather than applied to it.
  (void)registry_->mark_migrating(origin);
  if (auto r = registry_->register_daemon(std::move(*host)); !r) {
    registry_->clear_migrating(origin);
    return base::fail(carried(r.error()));
  }
  auto locked = std::make_shared<Locked>();
  locked->s.started_at = base::mono_now();
  locked->s.daemon_origin = origin;
  locked->s.source_node = request.source_node;
  locked->s.orchestrator_node = request.orchestrator_node;
  locked->s.last_seq = request.snapshot.through_seq;
  (void)states_.insert_or_assign(origin, std::move(locked));
  return {};
}

base::Result<void, MigrationError> MigrationTargetHandler::drain_pending(DaemonRegistry& registry,
                                                                        TargetMigrationState& state) {
  std::vector<CausalEvent> ready;
  uint64_t next = base::saturating_add(state.last_seq, uint64_t{1});
  while (auto e = state.remove_pending(next)) {
    ready.push_back(std::move(*e));
    if (next == UINT64_MAX) break;
    ++next;
  }
  while (!state.pending.empty() && state.pending.begin()->first <= state.last_seq) {
    (void)state.remove_pending(state.pending.begin()->first);
  }
  for (size_t k = 0; k < ready.size(); ++k) {
    auto r = registry.replay(state.daemon_origin, ready[k]);
    if (!r) {
      if (k > 0) state.last_seq = ready[k - 1].link.sequence;
      for (size_t j = k; j < ready.size(); ++j) {
        state.pending_bytes = base::saturating_add(state.pending_bytes, static_cast<uint64_t>(ready[j].payload.size()));
        const uint64_t seq = ready[j].link.sequence;
        state.pending.insert_or_assign(seq, std::move(ready[j]));
      }
      return base::fail(carried(r.error()));
    }
  }
  if (!ready.empty()) state.last_seq = ready.back().link.sequence;
  return {};
}

base::Result<void, MigrationError> MigrationTargetHandler::complete(uint64_t origin) {
  auto st = states_.remove(origin);
  if (!st) {
    if (completed_.contains(origin)) return {};
    return base::fail(MigrationError::daemon_not_found(origin));
  }
  CompletedTargetState done;
  {
    std::lock_guard lk((*st)->mu);
    done = {(*st)->s.orchestrator_node, (*st)->s.last_seq, base::mono_now()};
    (*st)->s.pending.clear();
    (*st)->s.pending_bytes = 0;
  }
  (void)completed_.insert_or_assign(origin, done);
  factories_->remove(origin);
  registry_->clear_migrating(origin);
  return {};
}

void MigrationTargetHandler::abort(uint64_t origin) {
  if (states_.remove(origin)) {
    (void)registry_->unregister(origin);  // a daemon already gone is fine
    registry_->clear_migrating(origin);
  }
  (void)completed_.remove(origin);
}

std::optional<uint64_t> MigrationTargetHandler::orchestrator_node(uint64_t origin) const {
  if (auto st = states_.get(origin)) {
    std::lock_guard lk((*st)->mu);
    return (*st)->s.orchestrator_node;
  }
  if (auto done = completed_.get(origin)) return done->orchestrator_node;
  return std::nullopt;
}

}  // namespace zav::compute
