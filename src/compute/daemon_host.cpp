#include "compute/daemon_host.h"

#include <limits>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "base/clock.h"
#include "base/saturating.h"
#include "base/xxh3.h"
#include "zura/identity/fork.h"

namespace zav::compute {

void BindingLedger::insert(SubscriptionBinding binding) {
  std::pair<uint64_t, std::string> key{binding.node_id, binding.channel.to_string()};
  std::lock_guard lk(mu_);
  map_.insert_or_assign(std::move(key), std::move(binding));
}

bool BindingLedger::remove(uint64_t node_id, std::string_view channel) {
  std::lock_guard lk(mu_);
  return map_.erase(std::pair<uint64_t, std::string>{node_id, std::string(channel)}) > 0;
}

std::vector<SubscriptionBinding> BindingLedger::snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<SubscriptionBinding> out;
  out.reserve(map_.size());
  for (const auto& [k, v] : map_) out.push_back(v);
  return out;
}

size_t BindingLedger::size() const {
  std::lock_guard lk(mu_);
  return map_.size();
}

uint64_t horizon_summary(const Horizon& horizon) noexcept {
  uint64_t bloom = 0;
  for (const auto& [origin, seq] : horizon) {
    uint8_t le[8];
    base::store_le<uint64_t>(le, origin);
    const uint64_t h = base::xxh3_64(std::span<const uint8_t>(le, 8));
    const uint64_t d = (h >> 32) | 1;
    bloom |= uint64_t{1} << (h % 64);
    bloom |= uint64_t{1} << ((h + d) % 64);
    bloom |= uint64_t{1} << ((h + 2 * d) % 64);
  }
  return bloom;
}

uint64_t causal_parent_hash(const CausalLink& link, std::span<const uint8_t> payload) noexcept {
  base::Xxh3Hasher hasher;
  const auto bytes = link.to_bytes();
  hasher.update(bytes);
  hasher.update(payload);
  return hasher.digest();
}

DaemonHost::DaemonHost(std::unique_ptr<ZuraDaemon> daemon, zura::EntityKeypair keypair, DaemonHostConfig config)
    : keypair_(std::move(keypair)),
      daemon_(std::move(daemon)),
      origin_hash_(keypair_.origin_hash()),
      head_link_{origin_hash_, 0, 0, 0},
      bindings_(std::make_shared<BindingLedger>()),
      config_(config) {}

DaemonHost DaemonHost::create(std::unique_ptr<ZuraDaemon> daemon, zura::EntityKeypair keypair,
                              DaemonHostConfig config) {
  return DaemonHost(std::move(daemon), std::move(keypair), config);
}

base::Result<DaemonHost, DaemonError> DaemonHost::from_fork(std::unique_ptr<ZuraDaemon> daemon,
                                                            zura::EntityKeypair keypair,
                                                            const zura::ChainState& fork_start,
                                                            DaemonHostConfig config) {
  if (fork_start.origin_hash != keypair.origin_hash()) {
    return base::fail(DaemonError::restore_failed(fmt::format(
        "fork chain origin {:#x} does not match keypair origin {:#x}", fork_start.origin_hash, keypair.origin_hash())));
  }
  DaemonHost host(std::move(daemon), std::move(keypair), config);
  host.head_payload_ = base::Bytes::copy_from(fork_start.state);
  host.origin_hash_ = fork_start.origin_hash;
  host.head_link_ = fork_start.head;
  return host;
}

base::Result<DaemonHost, DaemonError> DaemonHost::from_snapshot(std::unique_ptr<ZuraDaemon> daemon,
                                                                zura::EntityKeypair keypair,
                                                                const StateSnapshot& snapshot,
                                                                DaemonHostConfig config) {
  if (snapshot.entity_id != keypair.entity_id()) {
    return base::fail(DaemonError::restore_failed(fmt::format("snapshot entity {} does not match keypair entity {}",
                                                              snapshot.entity_id.debug_string(),
                                                              keypair.entity_id().debug_string())));
  }
  if (auto r = daemon->restore(snapshot.state); !r) return base::fail(std::move(r.error()));
  auto ledger = DaemonBindings::decode(snapshot.bindings_bytes);
  if (!ledger) {
    return base::fail(DaemonError::restore_failed(
        "snapshot bindings_bytes failed to decode \u2014 tampered or corrupt snapshot"));
  }
  DaemonHost host(std::move(daemon), std::move(keypair), config);
  for (auto& b : *ledger) host.bindings_->insert(std::move(b));
  host.origin_hash_ = snapshot.head_link.origin_hash;
  host.head_link_ = snapshot.head_link;
  host.head_payload_ = snapshot.head_payload ? *snapshot.head_payload : snapshot.state;
  host.horizon_ = snapshot.horizon;
  host.horizon_version_ = snapshot.horizon_version;
  return host;
}

base::Result<std::vector<CausalEvent>, DaemonError> DaemonHost::apply(const CausalEvent& e) {
  auto [it, fresh] = horizon_.try_emplace(e.link.origin_hash, 0);
  (void)fresh;
  if (e.link.sequence > it->second) {
    it->second = e.link.sequence;
    horizon_version_ = base::saturating_add(horizon_version_, uint64_t{1});
  }
  auto outputs = daemon_->process(e);
  if (!outputs) {
    process_failures_ = base::saturating_add(process_failures_, uint64_t{1});
    return base::fail(std::move(outputs.error()));
  }
  events_processed_ = base::saturating_add(events_processed_, uint64_t{1});
  std::vector<CausalEvent> out;
  if (outputs->empty()) return out;
  const uint64_t summary = horizon_summary(horizon_);
  out.reserve(outputs->size());
  // Built aside and committed at the end, so an overflow midway leaves the
  // chain where it was.
  CausalLink head = head_link_;
  base::Bytes head_payload = head_payload_;
  for (auto& p : *outputs) {
    if (head.sequence == std::numeric_limits<uint64_t>::max()) {
      return base::fail(DaemonError::process_failed("causal sequence overflow"));
    }
    const CausalLink link{origin_hash_, summary, head.sequence + 1, causal_parent_hash(head, head_payload.span())};
    out.push_back(CausalEvent{link, p, base::current_timestamp()});
    head = link;
    head_payload = std::move(p);
  }
  head_link_ = head;
  head_payload_ = std::move(head_payload);
  outputs_emitted_ = base::saturating_add(outputs_emitted_, static_cast<uint64_t>(out.size()));
  return out;
}

std::optional<StateSnapshot> DaemonHost::build_snapshot() const {
  auto state = daemon_->snapshot();
  if (!state) return std::nullopt;
  StateSnapshot snap;
  snap.state = std::move(*state);
  auto bindings = bindings_snapshot();
  if (!bindings.empty()) snap.bindings_bytes = DaemonBindings::to_bytes(bindings);
  snap.horizon = horizon_;
  snap.horizon_version = horizon_version_;
  snap.entity_id = keypair_.entity_id();
  snap.through_seq = head_link_.sequence;
  snap.head_link = head_link_;
  snap.created_at = base::current_timestamp();
  return snap;
}

}  // namespace zav::compute
