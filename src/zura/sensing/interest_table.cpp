#include "zura/sensing/interest_table.h"

#include "zura/sensing/mono.h"

namespace zav::zura::sensing {

base::Result<UpstreamAction, TableRegisterError> InterestTable::register_row(const ProviderInterestKey& key,
                                                                             DownstreamId downstream,
                                                                             Duration interval, Duration lease,
                                                                             const AudienceScopeCommitment& scope,
                                                                             MonoTime now) {
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.provider_floor && interval < *it->second.provider_floor)
    return base::fail(TableRegisterError{TableRegisterError::Kind::IntervalBelowFloor, *it->second.provider_floor});
  const bool new_row = it == entries_.end() || !it->second.downstreams.contains(downstream);
  if (new_row && rows_of(downstream) >= max_rows_)
    return base::fail(TableRegisterError{TableRegisterError::Kind::DownstreamQuotaExceeded, {}});
  if (it == entries_.end()) it = entries_.try_emplace(key).first;
  it->second.downstreams[downstream] = DownstreamEntry{scope, interval, lease, mono_add_sat(now, lease)};
  if (new_row) ++rows_per_downstream_[downstream];
  return action_for(key, now);
}

template <class Match>
KeyActions InterestTable::remove_rows_where(Match&& match, DownstreamId downstream, MonoTime now) {
  std::vector<ProviderInterestKey> keys;
  for (const auto& [k, e] : entries_)
    if (match(k) && e.downstreams.contains(downstream)) keys.push_back(k);
  KeyActions out;
  for (const auto& k : keys) {
    auto it = entries_.find(k);
    it->second.downstreams.erase(downstream);
    release_rows({downstream});
    UpstreamAction action = action_for(k, now);
    if (it->second.downstreams.empty()) entries_.erase(it);
    if (action.kind != UpstreamAction::Kind::Unchanged) out.emplace_back(k, action);
  }
  return out;
}

KeyActions InterestTable::deregister(const Digest256& interest, std::optional<uint64_t> provider,
                                     DownstreamId downstream, MonoTime now) {
  return remove_rows_where(
      [&](const ProviderInterestKey& k) { return k.interest == interest && (!provider || k.provider == *provider); },
      downstream, now);
}

KeyActions InterestTable::remove_downstream(uint64_t node, MonoTime now) {
  return remove_rows_where([](const ProviderInterestKey&) { return true; }, DownstreamId::peer(node), now);
}

KeyActions InterestTable::expire(MonoTime now) {
  KeyActions out;
  for (const auto& k : keys()) {
    auto it = entries_.find(k);
    std::vector<DownstreamId> gone;
    for (const auto& [d, row] : it->second.downstreams)
      if (!row.live(now)) gone.push_back(d);
    for (const auto& d : gone) it->second.downstreams.erase(d);
    release_rows(gone);
    UpstreamAction action = action_for(k, now);
    if (it->second.downstreams.empty()) entries_.erase(it);
    if (action.kind != UpstreamAction::Kind::Unchanged) out.emplace_back(k, action);
  }
  return out;
}

std::pair<std::vector<DownstreamId>, UpstreamAction> InterestTable::on_refusal(const ProviderInterestKey& key,
                                                                               Duration floor, MonoTime now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return {{}, UpstreamAction::unchanged()};
  it->second.provider_floor = floor;
  std::vector<DownstreamId> removed;
  for (const auto& [d, row] : it->second.downstreams)
    if (row.interval < floor) removed.push_back(d);
  for (const auto& d : removed) it->second.downstreams.erase(d);
  release_rows(removed);
  UpstreamAction action = peek_action_for(key, now);
  if (it->second.downstreams.empty()) entries_.erase(it);
  return {std::move(removed), action};
}

std::vector<DownstreamId> InterestTable::remove_branch(const ProviderInterestKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  std::vector<DownstreamId> out;
  out.reserve(it->second.downstreams.size());
  for (const auto& [d, _] : it->second.downstreams) out.push_back(d);
  entries_.erase(it);
  release_rows(out);
  return out;
}

void InterestTable::invalidate_provider_floors(uint64_t provider) {
  for (auto& [k, e] : entries_)
    if (k.provider == provider) e.provider_floor.reset();
}

std::optional<Duration> InterestTable::aggregate(const ProviderInterestKey& key, MonoTime now) const {
  const InterestEntry* e = entry(key);
  if (!e) return std::nullopt;
  std::optional<Duration> best;
  for (const auto& [_, row] : e->downstreams)
    if (row.live(now) && (!best || row.interval < *best)) best = row.interval;
  return best;
}

UpstreamAction InterestTable::peek_action_for(const ProviderInterestKey& key, MonoTime now) const {
  const InterestEntry* e = entry(key);
  if (!e) return UpstreamAction::unchanged();
  const auto agg = aggregate(key, now);
  if (!e->advertised) return agg ? UpstreamAction::register_upstream(*agg) : UpstreamAction::unchanged();
  if (!agg) return UpstreamAction::deregister_upstream();
  if (*agg == *e->advertised) return UpstreamAction::unchanged();
  return UpstreamAction::register_upstream(*agg);
}

UpstreamAction InterestTable::action_for(const ProviderInterestKey& key, MonoTime now) {
  UpstreamAction action = peek_action_for(key, now);
  if (InterestEntry* e = entry(key)) e->advertised = aggregate(key, now);
  return action;
}

std::vector<DownstreamId> InterestTable::downstreams(const ProviderInterestKey& key, MonoTime now) const {
  std::vector<DownstreamId> out;
  if (const InterestEntry* e = entry(key))
    for (const auto& [d, row] : e->downstreams)
      if (row.live(now)) out.push_back(d);
  return out;
}

const DownstreamEntry* InterestTable::downstream_entry(const ProviderInterestKey& key, DownstreamId d) const {
  const InterestEntry* e = entry(key);
  if (!e) return nullptr;
  auto it = e->downstreams.find(d);
  return it == e->downstreams.end() ? nullptr : &it->second;
}

std::optional<Duration> InterestTable::local_consumer_interval(const ProviderInterestKey& key, MonoTime now) const {
  const InterestEntry* e = entry(key);
  if (!e) return std::nullopt;
  std::optional<Duration> best;
  for (const auto& [d, row] : e->downstreams)
    if (d.is_local_consumer() && row.live(now) && (!best || row.interval < *best)) best = row.interval;
  return best;
}

InterestEntry* InterestTable::entry(const ProviderInterestKey& key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

const InterestEntry* InterestTable::entry(const ProviderInterestKey& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

uint64_t InterestTable::rows_of(DownstreamId d) const {
  auto it = rows_per_downstream_.find(d);
  return it == rows_per_downstream_.end() ? 0 : it->second;
}

std::vector<ProviderInterestKey> InterestTable::keys() const {
  std::vector<ProviderInterestKey> out;
  out.reserve(entries_.size());
  for (const auto& [k, _] : entries_) out.push_back(k);
  return out;
}

void InterestTable::release_rows(const std::vector<DownstreamId>& ds) {
  for (const auto& d : ds) {
    auto it = rows_per_downstream_.find(d);
    if (it == rows_per_downstream_.end()) continue;
    if (it->second <= 1) {
      rows_per_downstream_.erase(it);
    } else {
      --it->second;
    }
  }
}

}  // namespace zav::zura::sensing
