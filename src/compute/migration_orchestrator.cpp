#include "compute/migration_orchestrator.h"

#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zav::compute {

void MigrationState::enter(MigrationPhase p) {
  phase = p;
  phase_entered_at = base::mono_now();
}

base::Result<void, MigrationError> MigrationState::set_snapshot(StateSnapshot snap) {
  if (phase != MigrationPhase::Snapshot) return base::fail(MigrationError::wrong_phase(MigrationPhase::Snapshot, phase));
  const uint64_t computed = snap.entity_id.origin_hash();
  if (computed != daemon_origin) {
    return base::fail(MigrationError::state_failed(
        fmt::format("snapshot origin {:#x} does not match daemon {:#x}", computed, daemon_origin)));
  }
  snapshot = std::move(snap);
  enter(MigrationPhase::Transfer);
  return {};
}

base::Result<std::vector<MigrationMessage>, MigrationError> MigrationOrchestrator::start_migration(uint64_t origin,
                                                                                                 uint64_t source,
                                                                                                 uint64_t target) {
  if (!starting_.insert(origin)) return base::fail(MigrationError::already_migrating(origin));
  struct Unreserve {
    base::ShardedSet<uint64_t>& set;
    uint64_t origin;
    ~Unreserve() { (void)set.remove(origin); }
  } unreserve{starting_, origin};
  if (records_.contains(origin)) return base::fail(MigrationError::already_migrating(origin));
  auto locked = std::make_shared<Locked>();
  auto& st = locked->r.state;
  st.started_at = st.phase_entered_at = locked->r.created_at = base::mono_now();
  st.daemon_origin = origin;
  st.source_node = source;
  st.target_node = target;
  locked->r.snapshot_link = locked->r.target_head = CausalLink{origin, 0, 0, 0};
  std::vector<MigrationMessage> out;
  if (source != local_node_) {
    (void)records_.insert(origin, std::move(locked));
    out.push_back(msg::TakeSnapshot{origin, target});
    return out;
  }
  // Local source: the snapshot is taken with no table lock held; the
  // reservation above keeps a second start out meanwhile.
  StateSnapshot snap;
  if (source_) {
    auto s = source_->start_snapshot(origin, target, local_node_);
    if (!s) return base::fail(std::move(s.error()));
    snap = std::move(*s);
  } else {
    auto s = registry_->snapshot(origin);
    if (!s) return base::fail(MigrationError::state_failed(s.error().to_string()));
    if (!*s) return base::fail(MigrationError::state_failed("daemon is stateless or snapshot failed"));
    snap = std::move(**s);
  }
  // Every failure from here gives the daemon back to its node.
  auto undo_source = [&] {
    if (source_) source_->abort(origin);
  };
  auto bytes = snap.try_to_bytes();
  if (!bytes) {
    undo_source();
    return base::fail(MigrationError::state_failed(bytes.error().to_string()));
  }
  const uint64_t through = snap.through_seq;
  locked->r.snapshot_link = locked->r.target_head = snap.head_link;
  locked->r.target_head_seq = snap.head_link.sequence;
  if (auto r = st.set_snapshot(std::move(snap)); !r) {
    undo_source();
    return base::fail(std::move(r.error()));
  }
  (void)records_.insert(origin, std::move(locked));
  auto chunks = chunk_snapshot(origin, base::Bytes(std::move(*bytes)), through);
  if (!chunks) {
    undo_source();
    (void)records_.remove(origin);
    return base::fail(std::move(chunks.error()));
  }
  return std::move(*chunks);
}

base::Result<MigrationMessage, MigrationError> MigrationOrchestrator::on_snapshot_ready(uint64_t origin,
                                                                                      base::Bytes chunk, uint64_t seq,
                                                                                      uint32_t index, uint32_t total) {
  auto rec = records_.get(origin);
  if (!rec) return base::fail(MigrationError::daemon_not_found(origin));
  std::lock_guard lk((*rec)->mu);
  auto& st = (*rec)->r.state;
  if (index == 0) {
    if (chunk.size() <= 36) {
      return base::fail(MigrationError::state_failed(fmt::format(
          "SnapshotReady chunk 0 is {} bytes \u2014 too short for snapshot envelope (need >= 37)", chunk.size())));
    }
    if (std::memcmp(chunk.data(), kSnapshotMagic, 4) != 0) {
      return base::fail(MigrationError::state_failed(fmt::format("SnapshotReady chunk 0 has wrong magic bytes: [{}]",
                                                                 fmt::join(chunk.span().first(4), ", "))));
    }
    if (chunk[4] != kSnapshotVersion) {
      return base::fail(MigrationError::state_failed(fmt::format(
          "SnapshotReady chunk 0 carries snapshot version {} (expected {})", chunk[4], kSnapshotVersion)));
    }
    const uint64_t computed = zura::EntityId(std::span<const uint8_t, 32>(chunk.data() + 5, 32)).origin_hash();
    if (computed != origin) {
      return base::fail(MigrationError::state_failed(fmt::format(
          "SnapshotReady chunk 0 entity_id origin {:#x} does not match daemon_origin {:#x}", computed, origin)));
    }
    if (total == 1) {
      auto snap = StateSnapshot::from_bytes(chunk.span());
      if (!snap) return base::fail(MigrationError::state_failed("failed to parse snapshot bytes"));
      if (snap->through_seq != seq) {
        return base::fail(MigrationError::state_failed(fmt::format(
            "SnapshotReady: wire seq_through {} disagrees with snapshot.through_seq {}", seq, snap->through_seq)));
      }
      if (st.phase == MigrationPhase::Snapshot) {
        if (auto r = st.set_snapshot(std::move(*snap)); !r) return base::fail(std::move(r.error()));
        (*rec)->r.step = 1;
      }
    } else if (st.phase == MigrationPhase::Snapshot) {
      st.enter(MigrationPhase::Transfer);
      (*rec)->r.step = 1;
    }
  }
  return msg::SnapshotReady{origin, std::move(chunk), seq, index, total};
}

std::optional<MigrationPhase> MigrationOrchestrator::status(uint64_t origin) const {
  auto rec = records_.get(origin);
  if (!rec) return std::nullopt;
  std::lock_guard lk((*rec)->mu);
  return (*rec)->r.state.phase;
}

std::optional<uint64_t> MigrationOrchestrator::source_node(uint64_t origin) const {
  auto rec = records_.get(origin);
  if (!rec) return std::nullopt;
  std::lock_guard lk((*rec)->mu);
  return (*rec)->r.state.source_node;
}

std::optional<uint64_t> MigrationOrchestrator::target_node(uint64_t origin) const {
  auto rec = records_.get(origin);
  if (!rec) return std::nullopt;
  std::lock_guard lk((*rec)->mu);
  return (*rec)->r.state.target_node;
}

base::Result<MigrationMessage, MigrationError> MigrationOrchestrator::abort_migration_with_reason(
    uint64_t origin, MigrationFailureReason reason) {
  if (!records_.remove(origin)) return base::fail(MigrationError::daemon_not_found(origin));
  if (source_) source_->abort(origin);
  return msg::MigrationFailed{origin, std::move(reason)};
}

template <class F>
base::Result<void, MigrationError> MigrationOrchestrator::with_record(uint64_t origin, F&& f) {
  auto rec = records_.get(origin);
  if (!rec) return base::fail(MigrationError::daemon_not_found(origin));
  std::lock_guard lk((*rec)->mu);
  f((*rec)->r);
  return {};
}

base::Result<void, MigrationError> MigrationOrchestrator::restore_complete_step(uint64_t origin) {
  return with_record(origin, [](MigrationRecord& r) {
    if (r.state.phase == MigrationPhase::Transfer) r.state.enter(MigrationPhase::Restore);
    if (r.state.phase == MigrationPhase::Restore) {
      r.state.enter(MigrationPhase::Replay);
      r.step = 2;
    }
  });
}

base::Result<void, MigrationError> MigrationOrchestrator::replay_complete_step(uint64_t origin, const CausalLink& head) {
  return with_record(origin, [&](MigrationRecord& r) {
    if (r.state.phase != MigrationPhase::Replay) return;
    r.target_head = head;
    r.target_head_seq = head.sequence;
    r.state.enter(MigrationPhase::Cutover);
    r.step = 4;
  });
}

base::Result<void, MigrationError> MigrationOrchestrator::cleanup_complete_step(uint64_t origin) {
  return with_record(origin, [](MigrationRecord& r) {
    if (r.state.phase != MigrationPhase::Cutover) return;
    r.state.enter(MigrationPhase::Complete);
    r.step = 5;
  });
}

}  // namespace zav::compute
