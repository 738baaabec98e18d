#include "compute/migration_handler.h"

#include <fmt/format.h>

#include "zura/identity/envelope.h"

namespace zav::compute {

namespace {

using Reason = MigrationFailureReason;

std::string reassembly_text(const ReassemblyError& e) { return "snapshot reassembly failed: " + e.debug_string(); }

}  // namespace

bool OrchestratorPolicy::admits(uint64_t from, uint64_t local) const {
  if (from == local) return true;
  switch (kind) {
    case Kind::LocalOnly: return false;
    case Kind::AllowList: return allow && allow->contains(from);
    case Kind::Any: return true;
  }
  return false;
}

bool OrchestratorPolicy::may_seal_to(uint64_t target, uint64_t from, uint64_t local) const {
  if (from == local) return true;
  return allow && allow->contains(target);
}

MigrationIdentity MigrationIdentity::from_node(zura::MigrationIdentityContext ctx) {
  MigrationIdentity id;
  id.unseal_snapshot = [open = ctx.open_envelope](const StateSnapshot& snap)
      -> base::Result<std::optional<zura::EntityKeypair>, std::string> {
    zura::SnapshotIdentity si;
    if (snap.identity_envelope) {
      auto env = zura::IdentityEnvelope::from_bytes(*snap.identity_envelope);
      if (!env) return base::fail(env.error().to_string());
      si.envelope = std::move(*env);
    }
    si.binding = snap.head_link.to_bytes();
    si.entity_id = snap.entity_id;
    auto r = open(si);
    if (!r) return base::fail(r.error().to_string());
    return std::move(*r);
  };
  id.peer_static_key = std::move(ctx.target_static_key);
  return id;
}

base::Result<void, MigrationError> MigrationHandler::push(Out& out, uint64_t dest, const MigrationMessage& m) {
  auto bytes = wire::encode(m);
  if (!bytes) return base::fail(std::move(bytes.error()));
  out.push_back({dest, base::Bytes(std::move(*bytes))});
  return {};
}

std::vector<std::pair<base::Bytes, uint64_t>> MigrationHandler::handle_message(std::span<const uint8_t> message,
                                                                               uint64_t from_node_id) {
  std::vector<std::pair<base::Bytes, uint64_t>> out;
  auto r = handle(message, from_node_id);
  if (!r) return out;  // the dispatch drops errors; nothing is sent for them
  out.reserve(r->size());
  for (auto& m : *r) out.emplace_back(std::move(m.payload), m.dest_node);
  return out;
}

MigrationHandler::Res MigrationHandler::handle(std::span<const uint8_t> bytes, uint64_t from) {
  auto decoded = wire::decode(bytes);
  if (!decoded) return base::fail(std::move(decoded.error()));
  return std::visit(
      [&](auto&& m) -> Res {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, msg::TakeSnapshot>) return on_take_snapshot(m, from);
        if constexpr (std::is_same_v<M, msg::SnapshotReady>) return on_snapshot_ready(std::move(m), from);
        if constexpr (std::is_same_v<M, msg::RestoreComplete>) return restore_complete(m, from);
        if constexpr (std::is_same_v<M, msg::ReplayComplete>) return replay_complete(m, from);
        if constexpr (std::is_same_v<M, msg::CutoverNotify>) return cutover_notify(m, from);
        if constexpr (std::is_same_v<M, msg::CleanupComplete>) return cleanup_complete(m, from);
        if constexpr (std::is_same_v<M, msg::MigrationFailed>) return migration_failed(m, from);
        if constexpr (std::is_same_v<M, msg::BufferedEvents>) return buffered_events(std::move(m), from);
        if constexpr (std::is_same_v<M, msg::ActivateTarget>) return activate_target(m, from);
        if constexpr (std::is_same_v<M, msg::ActivateAck>) return activate_ack(m, from);
      },
      std::move(*decoded));
}

MigrationHandler::Res MigrationHandler::on_take_snapshot(const msg::TakeSnapshot& m, uint64_t from) {
  const uint64_t origin = m.daemon_origin;
  Out out;
  auto refuse = [&](std::string text) -> Res {
    if (auto r = push(out, from, msg::MigrationFailed{origin, Reason{Reason::StateFailed{std::move(text)}}}); !r) {
      return base::fail(std::move(r.error()));
    }
    return out;
  };
  if (!p_.policy.admits(from, p_.local_node)) {
    return refuse(fmt::format("migration refused: node {:#x} is not an authorized orchestrator for this node", from));
  }
  auto snap = p_.source->start_snapshot(origin, m.target_node, from);
  if (!snap) return base::fail(std::move(snap.error()));
  if (p_.identity && !snap->identity_envelope && p_.policy.may_seal_to(m.target_node, from, p_.local_node)) {
    auto key = p_.identity->peer_static_key ? p_.identity->peer_static_key(m.target_node) : std::nullopt;
    auto keypair = key ? p_.orchestrator->registry()->daemon_keypair(origin) : std::nullopt;
    if (key && keypair) {
      const auto binding = snap->head_link.to_bytes();
      auto env = zura::IdentityEnvelope::create(*keypair, *key, binding);
      if (!env) {
        p_.source->abort(origin);
        const auto inner = MigrationError::state_failed(
            fmt::format("identity envelope seal failed for daemon {:#x}: {}", origin, env.error().to_string()));
        return refuse("identity envelope seal failed: " + inner.to_string());
      }
      snap->identity_envelope = env->to_bytes();
    }
  }
  auto bytes = snap->try_to_bytes();
  if (!bytes) {
    p_.source->abort(origin);
    return refuse("snapshot serialization failed: " + bytes.error().to_string());
  }
  auto chunks = chunk_snapshot(origin, base::Bytes(std::move(*bytes)), snap->through_seq);
  if (!chunks) {
    p_.source->abort(origin);
    return base::fail(std::move(chunks.error()));
  }
  const uint64_t dest = p_.source->orchestrator_node(origin).value_or(from);
  for (const auto& c : *chunks) {
    if (auto r = push(out, dest, c); !r) {
      p_.source->abort(origin);
      return base::fail(std::move(r.error()));
    }
  }
  return out;
}

MigrationHandler::Res MigrationHandler::on_snapshot_ready(msg::SnapshotReady m, uint64_t from) {
  const uint64_t origin = m.daemon_origin;
  const auto record_source = p_.orchestrator->source_node(origin);
  const auto record_target = p_.orchestrator->target_node(origin);
  std::optional<uint64_t> expected = record_source;
  if (!expected) {
    if (auto st = p_.target->state(origin)) {
      std::lock_guard lk(st->mu);
      expected = st->s.orchestrator_node;
    }
  }
  if (!expected) {
    if (auto entry = p_.target->factories()->get(origin)) expected = entry->expected_sender;
  }
  if (!expected) {
    if (auto re = reassemblers_.get(origin)) {
      std::lock_guard lk((*re)->mu);
      expected = (*re)->sender;
    }
  }
  if (expected && *expected != from) return base::fail(MigrationError::wrong_peer(origin, from, *expected));
  if (!record_source) return restore_on_target(std::move(m), from, std::nullopt, std::nullopt);
  if (record_target && *record_target != p_.local_node) {
    auto fwd = p_.orchestrator->on_snapshot_ready(origin, std::move(m.snapshot_bytes), m.seq_through, m.chunk_index,
                                                  m.total_chunks);
    if (!fwd) return base::fail(std::move(fwd.error()));
    Out out;
    if (auto r = push(out, *record_target, *fwd); !r) return base::fail(std::move(r.error()));
    return out;
  }
  (void)p_.orchestrator->on_snapshot_ready(origin, m.snapshot_bytes, m.seq_through, m.chunk_index, m.total_chunks);
  // Orchestrator and target in one: the target's own messages are handled
  // here, so it records this node as their orchestrator.
  return restore_on_target(std::move(m), from, record_source, p_.local_node);
}

void MigrationHandler::drop_reassembler(uint64_t origin) {
  if (auto re = reassemblers_.remove(origin)) {
    std::lock_guard lk((*re)->mu);
    reassembly_total_.fetch_sub((*re)->accounted);
    (*re)->accounted = 0;
  }
}

MigrationHandler::Res MigrationHandler::restore_on_target(msg::SnapshotReady m, uint64_t from,
                                                          std::optional<uint64_t> source,
                                                          std::optional<uint64_t> orchestrator) {
  const uint64_t origin = m.daemon_origin;
  auto re = reassemblers_.get(origin);
  if (!re && !p_.target->state(origin)) {
    // A snapshot nobody asked this node for passes the same policy as a
    // snapshot request, and needs a factory, before a byte is buffered.
    const bool solicited = source.has_value() || [&] {
      auto entry = p_.target->factories()->get(origin);
      return entry && entry->expected_sender;
    }();
    if (!solicited && !p_.policy.admits(from, p_.local_node)) {
      return base::fail(MigrationError::state_failed(
          fmt::format("migration refused: node {:#x} is not an authorized orchestrator for this node", from)));
    }
    if (!p_.target->factories()->get(origin)) return fail_migration_with_reason(origin, from, Reason{Reason::FactoryNotFound{}});
  }
  std::optional<base::Bytes> whole;
  {
    auto entry = re ? *re : reassemblers_.get_or_insert_with(origin, [&] {
      auto fresh = std::make_shared<Reassembly>();
      fresh->sender = from;
      return fresh;
    });
    std::lock_guard lk(entry->mu);
    if (reassembly_total_.load() + m.snapshot_bytes.size() > p_.reassembly_cap) {
      return base::fail(MigrationError::state_failed(reassembly_text(
          ReassemblyError{ReassemblyError::Kind::TooManyPendingBytes, reassembly_total_.load(),
                          m.snapshot_bytes.size(), p_.reassembly_cap})));
    }
    auto fed = entry->r.feed(origin, m.seq_through, m.chunk_index, m.total_chunks, std::move(m.snapshot_bytes));
    const size_t now = entry->r.buffered_bytes();
    reassembly_total_.fetch_add(now);
    reassembly_total_.fetch_sub(entry->accounted);
    entry->accounted = now;
    if (!fed) {
      // A refused first chunk leaves nothing behind.
      if (!re && now == 0) {
        (void)reassemblers_.remove(origin);
      }
      return base::fail(MigrationError::state_failed(reassembly_text(fed.error())));
    }
    if (!*fed) return Out{};
    whole = std::move(**fed);
  }
  drop_reassembler(origin);
  auto snap = StateSnapshot::from_bytes(whole->span());
  if (!snap) return fail_migration_with_reason(origin, from, Reason{Reason::StateFailed{"failed to parse snapshot bytes on target"}});
  const uint64_t src = source.value_or(from);
  const uint64_t orch = orchestrator.value_or(from);
  Out out;
  if (p_.target->state(origin)) {
    const uint64_t dest = p_.target->orchestrator_node(origin).value_or(from);
    if (auto r = push(out, dest, msg::RestoreComplete{origin, m.seq_through}); !r) return base::fail(std::move(r.error()));
    return out;
  }
  if (p_.callbacks.is_ready && !p_.callbacks.is_ready()) return fail_migration_with_reason(origin, from, Reason{Reason::NotReady{}});
  auto entry = p_.target->factories()->get(origin);
  if (!entry) return fail_migration_with_reason(origin, from, Reason{Reason::FactoryNotFound{}});
  std::optional<zura::EntityKeypair> keypair;
  std::string refusal;
  if (p_.identity && snap->identity_envelope) {
    auto opened = p_.identity->unseal_snapshot ? p_.identity->unseal_snapshot(*snap)
                                               : base::Result<std::optional<zura::EntityKeypair>, std::string>();
    if (!opened) {
      refusal = opened.error();
    } else if (!*opened) {
      refusal =
          "identity envelope present on snapshot but `unseal_snapshot` returned Ok(None) \u2014 refusing to fall "
          "back to the pre-provisioned keypair; a present envelope mandates envelope-sourced identity transport";
    } else {
      keypair = std::move(**opened);
    }
  } else if (entry->keypair) {
    keypair = *entry->keypair;
  } else {
    refusal = "placeholder factory registered but snapshot has no identity envelope (and no local fallback keypair "
              "available)";
  }
  if (!keypair) return fail_migration(origin, from, "identity envelope open failed: " + refusal);
  auto daemon = entry->factory ? entry->factory() : nullptr;
  if (!daemon) return fail_migration(origin, from, "restore_snapshot failed: " + MigrationError::state_failed("factory built no daemon").debug_string());
  const uint64_t through = snap->through_seq;
  auto restored = p_.target->restore_snapshot({std::move(*snap), origin, src, orch}, std::move(*keypair),
                                              std::move(daemon), entry->config);
  if (!restored) return fail_migration(origin, from, "restore_snapshot failed: " + restored.error().debug_string());
  if (p_.callbacks.on_target_restored) p_.callbacks.on_target_restored(origin);
  (void)through;
  const uint64_t dest = p_.target->orchestrator_node(origin).value_or(from);
  if (auto r = push(out, dest, msg::RestoreComplete{origin, m.seq_through}); !r) return base::fail(std::move(r.error()));
  return out;
}

MigrationHandler::Res MigrationHandler::restore_complete(const msg::RestoreComplete& m, uint64_t from) {
  auto target = p_.orchestrator->target_node(m.daemon_origin);
  if (!target) return base::fail(MigrationError::daemon_not_found(m.daemon_origin));
  if (*target != from) return base::fail(MigrationError::wrong_peer(m.daemon_origin, from, *target));
  if (auto r = p_.orchestrator->restore_complete_step(m.daemon_origin); !r) return base::fail(std::move(r.error()));
  Out out;
  if (auto r = push(out, from, msg::BufferedEvents{m.daemon_origin, {}}); !r) return base::fail(std::move(r.error()));
  return out;
}

MigrationHandler::Res MigrationHandler::replay_complete(const msg::ReplayComplete& m, uint64_t from) {
  auto target = p_.orchestrator->target_node(m.daemon_origin);
  if (!target) return base::fail(MigrationError::daemon_not_found(m.daemon_origin));
  if (*target != from) return base::fail(MigrationError::wrong_peer(m.daemon_origin, from, *target));
  if (auto r = p_.orchestrator->replay_complete_step(m.daemon_origin, m.target_head); !r) {
    return base::fail(std::move(r.error()));
  }
  Out out;
  const uint64_t source = p_.orchestrator->source_node(m.daemon_origin).value_or(from);
  if (auto r = push(out, source, msg::CutoverNotify{m.daemon_origin, *target}); !r) return base::fail(std::move(r.error()));
  return out;
}

MigrationHandler::Res MigrationHandler::cutover_notify(const msg::CutoverNotify& m, uint64_t from) {
  const uint64_t origin = m.daemon_origin;
  Out out;
  const auto orch = p_.source->orchestrator_node(origin);
  if (orch && *orch != from) return base::fail(MigrationError::wrong_peer(origin, from, *orch));
  // Without a source state the clean-up below would unregister the daemon
  // for whoever asked: only this node itself may.
  if (!orch && from != p_.local_node) return base::fail(MigrationError::daemon_not_found(origin));
  if (orch) {
    auto held = p_.source->cutover(origin);
    if (held && !held->empty()) {
      if (auto r = push(out, m.target_node, msg::BufferedEvents{origin, std::move(*held)}); !r) {
        return base::fail(std::move(r.error()));
      }
    }
  }
  if (p_.orchestrator->has_record(origin)) (void)p_.orchestrator->cleanup_complete_step(origin);
  const uint64_t reply = orch.value_or(from);
  if (p_.callbacks.on_source_cleanup) p_.callbacks.on_source_cleanup(origin);
  (void)p_.source->cleanup(origin);  // answered as if it succeeded
  if (auto r = push(out, reply, msg::CleanupComplete{origin}); !r) return base::fail(std::move(r.error()));
  return out;
}

MigrationHandler::Res MigrationHandler::cleanup_complete(const msg::CleanupComplete& m, uint64_t from) {
  auto source = p_.orchestrator->source_node(m.daemon_origin);
  if (source && *source != from) return base::fail(MigrationError::wrong_peer(m.daemon_origin, from, *source));
  if (!source) return base::fail(MigrationError::daemon_not_found(m.daemon_origin));
  if (auto r = p_.orchestrator->cleanup_complete_step(m.daemon_origin); !r) return base::fail(std::move(r.error()));
  Out out;
  const uint64_t target = p_.orchestrator->target_node(m.daemon_origin).value_or(from);
  if (auto r = push(out, target, msg::ActivateTarget{m.daemon_origin}); !r) return base::fail(std::move(r.error()));
  return out;
}

MigrationHandler::Res MigrationHandler::buffered_events(msg::BufferedEvents m, uint64_t from) {
  const uint64_t origin = m.daemon_origin;
  auto st = p_.target->state(origin);
  if (!st) return base::fail(MigrationError::daemon_not_found(origin));
  uint64_t last = 0;
  uint64_t orchestrator = 0;
  {
    std::lock_guard lk(st->mu);
    auto& s = st->s;
    // Events reach the daemon on replay: only its orchestrator or its
    // source may hand them over.
    const auto record_source = p_.orchestrator->source_node(origin);
    if (from != s.orchestrator_node && from != s.source_node && (!record_source || from != *record_source)) {
      return base::fail(MigrationError::wrong_peer(origin, from, s.orchestrator_node));
    }
    if (s.phase != MigrationPhase::Cutover) {
      s.phase = MigrationPhase::Replay;
      if (auto r = s.buffer(std::move(m.events)); !r) return base::fail(std::move(r.error()));
      if (auto r = MigrationTargetHandler::drain_pending(*p_.target->registry(), s); !r) return base::fail(std::move(r.error()));
    }
    last = s.last_seq;
    orchestrator = s.orchestrator_node;
  }
  auto head = p_.target->registry()->head_link(origin);
  if (!head) {
    return base::fail(
        MigrationError::state_failed(fmt::format("host_head_link({:#x}): {}", origin, head.error().debug_string())));
  }
  Out out;
  if (auto r = push(out, orchestrator, msg::ReplayComplete{origin, last, *head}); !r) return base::fail(std::move(r.error()));
  return out;
}

MigrationHandler::Res MigrationHandler::activate_target(const msg::ActivateTarget& m, uint64_t from) {
  const uint64_t origin = m.daemon_origin;
  const auto orch = p_.target->orchestrator_node(origin);
  if (orch && *orch != from) return base::fail(MigrationError::wrong_peer(origin, from, *orch));
  Out out;
  if (auto st = p_.target->state(origin)) {
    uint64_t last = 0;
    {
      std::lock_guard lk(st->mu);
      if (auto r = MigrationTargetHandler::drain_pending(*p_.target->registry(), st->s); !r) {
        return base::fail(std::move(r.error()));
      }
      st->s.phase = MigrationPhase::Cutover;
      last = st->s.last_seq;
    }
    if (auto r = push(out, orch.value_or(from), msg::ActivateAck{origin, last}); !r) return base::fail(std::move(r.error()));
    (void)p_.target->complete(origin);
    return out;
  }
  if (auto done = p_.target->completed(origin)) {
    if (auto r = push(out, orch.value_or(from), msg::ActivateAck{origin, done->last_seq}); !r) {
      return base::fail(std::move(r.error()));
    }
    (void)p_.target->complete(origin);
    return out;
  }
  return base::fail(MigrationError::daemon_not_found(origin));
}

MigrationHandler::Res MigrationHandler::activate_ack(const msg::ActivateAck& m, uint64_t from) {
  auto target = p_.orchestrator->target_node(m.daemon_origin);
  if (!target) return base::fail(MigrationError::daemon_not_found(m.daemon_origin));
  if (*target != from) return base::fail(MigrationError::wrong_peer(m.daemon_origin, from, *target));
  (void)p_.orchestrator->remove_record(m.daemon_origin);
  return Out{};
}

MigrationHandler::Res MigrationHandler::migration_failed(const msg::MigrationFailed& m, uint64_t from) {
  const uint64_t origin = m.daemon_origin;
  const auto record_source = p_.orchestrator->source_node(origin);
  const auto record_target = p_.orchestrator->target_node(origin);
  const auto source_orch = p_.source->orchestrator_node(origin);
  const auto target_orch = p_.target->orchestrator_node(origin);
  std::optional<uint64_t> reassembly_sender;
  if (auto re = reassemblers_.get(origin)) {
    std::lock_guard lk((*re)->mu);
    reassembly_sender = (*re)->sender;
  }
  std::optional<uint64_t> first;
  bool matched = false;
  for (const auto& known : {record_source, record_target, source_orch, target_orch, reassembly_sender}) {
    if (!known) continue;
    if (!first) first = known;
    if (*known == from) matched = true;
  }
  // An origin no role knows: nothing to clean up and nobody to tell.
  if (!first) return Out{};
  if (first && !matched) return base::fail(MigrationError::wrong_peer(origin, from, *first));
  if (p_.callbacks.on_failure) p_.callbacks.on_failure(origin, m.reason);
  p_.source->abort(origin);
  p_.target->abort(origin);
  Out out;
  // A remote source still holds the daemon back: it is told, so it takes
  // events again.
  if (record_source && *record_source != p_.local_node && *record_source != from) {
    (void)push(out, *record_source, m);
  }
  (void)p_.orchestrator->abort_migration_with_reason(origin, m.reason);
  drop_reassembler(origin);
  return out;
}

MigrationHandler::Res MigrationHandler::fail_migration_with_reason(uint64_t origin, uint64_t dest,
                                                                   MigrationFailureReason reason) {
  drop_reassembler(origin);
  p_.target->abort(origin);
  Out out;
  if (auto r = push(out, dest, msg::MigrationFailed{origin, std::move(reason)}); !r) return base::fail(std::move(r.error()));
  return out;
}

MigrationHandler::Res MigrationHandler::fail_migration(uint64_t origin, uint64_t dest, std::string text) {
  return fail_migration_with_reason(origin, dest, Reason{Reason::StateFailed{std::move(text)}});
}

}  // namespace zav::compute
