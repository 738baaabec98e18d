#include "zura/sensing/observations.h"

namespace zav::zura::sensing {

namespace {

struct Picture {
  uint8_t status;
  std::optional<Duration> aux;
  uint64_t generation;
};

Picture picture_of(const ObservationCell& c) {
  if (!c.has_beat()) return {2, std::nullopt, 0};
  return {c.observed_status(), c.last_aux_duration(), c.last_generation()};
}

}  // namespace

bool SensingObservations::feed_consumer_cell(const ProviderInterestKey& key, const ReadinessAttestation& attestation,
                                             bool live, Duration interval, uint32_t miss_factor, MonoTime now) {
  auto it = consumer_cells_.find(key);
  if (it == consumer_cells_.end()) it = consumer_cells_.emplace(key, ObservationCell(now, interval, miss_factor)).first;
  ObservationCell& cell = it->second;
  cell.update_interval(interval);
  const Picture before = picture_of(cell);
  const auto& a = attestation.body;
  cell.on_admitted_beat(now, ObservedBeat{a.interval, a.aux_duration, a.incarnation, a.generation, a.sequence,
                                          a.status, live});
  const Picture after = picture_of(cell);
  return before.status != after.status || before.aux != after.aux || before.generation != after.generation;
}

ObservationCell* SensingObservations::consumer_cell(const ProviderInterestKey& key) {
  auto it = consumer_cells_.find(key);
  return it == consumer_cells_.end() ? nullptr : &it->second;
}

const ObservationCell* SensingObservations::consumer_cell(const ProviderInterestKey& key) const {
  auto it = consumer_cells_.find(key);
  return it == consumer_cells_.end() ? nullptr : &it->second;
}

bool reconcile_local_consumer_cell(std::mutex& table_mu, const InterestTable& table, std::mutex& observations_mu,
                                   SensingObservations& observations, const std::function<void()>& wake_watchers,
                                   const ProviderInterestKey& key, MonoTime now) {
  std::optional<Duration> interval;
  {
    std::lock_guard lk(table_mu);
    interval = table.local_consumer_interval(key, now);
  }
  bool changed = false;
  {
    std::lock_guard lk(observations_mu);
    if (interval) {
      if (ObservationCell* cell = observations.consumer_cell(key)) {
        const uint8_t before = cell->observed_status();
        cell->update_interval(*interval);
        changed = cell->observed_status() != before;
      }
    } else {
      changed = observations.remove_consumer_cell(key);
    }
  }
  if (changed && wake_watchers) wake_watchers();
  return changed;
}

}  // namespace zav::zura::sensing
