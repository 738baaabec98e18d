#include "zura/sensing/relay.h"

#include "zura/sensing/mono.h"

namespace zav::zura::sensing {

base::Result<std::optional<Delivery>, TableRegisterError> SensingRelay::register_downstream(
    const ProviderInterestKey& key, DownstreamId downstream, Duration interval, Duration lease,
    const AudienceScopeCommitment& scope, MonoTime now) {
  // The table's upstream action is the leader's business, not the relay's.
  auto registered = table.register_row(key, downstream, interval, lease, scope, now);
  if (!registered) return base::fail(registered.error());
  const auto agg = table.aggregate(key, now);
  auto ks = key_states_.find(key);
  if (ks == key_states_.end())
    ks = key_states_.emplace(key, RelayKeyState{std::nullopt, ObservationCell(now, interval, miss_factor_), {}}).first;
  if (agg) ks->second.cell.update_interval(*agg);

  auto [slot, created] = ks->second.slots.try_emplace(downstream, DeliverySlot{std::nullopt, now, false, 0xFF});
  if (!created || !ks->second.cached) return std::optional<Delivery>{};
  const AttestationView& cached = *ks->second.cached;
  slot->second.last_status = cached.status;
  slot->second.last_forwarded = std::pair(cached.incarnation, cached.sequence);
  slot->second.next_allowed = mono_add_sat(now, interval);
  slot->second.suppressed = false;
  return std::optional<Delivery>(Delivery{downstream, cached, false});
}

std::vector<Delivery> SensingRelay::on_attestation(MonoTime now, const AttestationView& view, bool live_beat) {
  const ProviderInterestKey key = view.key();
  auto ks = key_states_.find(key);
  if (ks == key_states_.end()) return {};
  if (gate_.admit(view.origin, view.interest, view.incarnation, view.sequence, view.transcript) !=
      GateVerdict::Admitted)
    return {};
  ObservationCell& cell = ks->second.cell;
  cell.on_admitted_beat(now, ObservedBeat{view.interval, view.aux_duration, view.incarnation, view.generation,
                                          view.sequence, view.status, live_beat});
  InterestEntry* entry = table.entry(key);
  if (entry) entry->status = static_cast<uint8_t>(cell.state());
  ks->second.cached = view;

  const bool live = cell.state() == CellState::Live;
  std::vector<Delivery> out;
  if (!entry) return out;
  out.reserve(entry->downstreams.size());
  // The live rows in the table's order, each with its slot; a downstream
  // without a slot gets nothing.
  for (const auto& [d, row] : entry->downstreams) {
    if (!row.live(now)) continue;
    auto slot = ks->second.slots.find(d);
    if (slot == ks->second.slots.end()) continue;
    DeliverySlot& s = slot->second;
    if (s.last_status != view.status || now >= s.next_allowed) {
      s.last_status = view.status;
      s.last_forwarded = std::pair(view.incarnation, view.sequence);
      s.next_allowed = mono_add_sat(now, row.interval);
      s.suppressed = false;
      out.push_back(Delivery{d, view, live});
    } else {
      s.suppressed = true;
    }
  }
  return out;
}

void SensingRelay::gc_dead_slots(MonoTime now) {
  for (auto& [key, ks] : key_states_) {
    const InterestEntry* entry = table.entry(key);
    absl::erase_if(ks.slots, [&](const auto& item) {
      if (!entry) return true;
      auto row = entry->downstreams.find(item.first);
      return row == entry->downstreams.end() || !row->second.live(now);
    });
  }
}

void SensingRelay::reclaim_branch(const ProviderInterestKey& key) { key_states_.erase(key); }

size_t SensingRelay::slot_count() const {
  size_t n = 0;
  for (const auto& [_, ks] : key_states_) n += ks.slots.size();
  return n;
}

std::vector<uint64_t> SensingRelay::branch_providers() const {
  std::vector<uint64_t> out;
  out.reserve(key_states_.size());
  for (const auto& [k, _] : key_states_) out.push_back(k.provider);
  return out;
}

void SensingRelay::disrupt_provider(uint64_t provider, uint8_t cause) {
  for (auto& [k, st] : key_states_) {
    if (k.provider != provider || st.cell.state() == CellState::Restarting) continue;
    st.cell.disrupt(cause);
    if (InterestEntry* e = table.entry(k)) e->status = static_cast<uint8_t>(CellState::Restarting);
  }
}

const RelayKeyState* SensingRelay::key_state(const ProviderInterestKey& key) const {
  auto it = key_states_.find(key);
  return it == key_states_.end() ? nullptr : &it->second;
}

const DeliverySlot* SensingRelay::slot(const ProviderInterestKey& key, DownstreamId d) const {
  auto ks = key_states_.find(key);
  if (ks == key_states_.end()) return nullptr;
  auto it = ks->second.slots.find(d);
  return it == ks->second.slots.end() ? nullptr : &it->second;
}

}  // namespace zav::zura::sensing
