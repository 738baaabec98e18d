// The local consumer's observation cells: what this node, as a consumer,
// observes of each provider it listens to. `feed_consumer_cell` records an
// admitted attestation and says whether anything a watcher can see
// changed; `reconcile_local_consumer_cell` keeps a cell's interval in line
// with what the local consumer asks for and drops it once the consumer is
// gone.
//
// Not thread-safe: the node keeps its observations behind their own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include <absl/container/flat_hash_map.h>

#include "zura/sensing/attestation.h"
#include "zura/sensing/interest_table.h"
#include "zura/sensing/observation_cell.h"

namespace zav::zura::sensing {

class SensingObservations {
 public:
  // Creates the key's cell when missing (Pending, deadline now + interval ×
  // miss factor), aligns its interval and records the beat. True when the
  // observed status, the aux duration or the generation changed.
  bool feed_consumer_cell(const ProviderInterestKey& key, const ReadinessAttestation& attestation, bool live,
                          Duration interval, uint32_t miss_factor, MonoTime now);

  [[nodiscard]] ObservationCell* consumer_cell(const ProviderInterestKey& key);
  [[nodiscard]] const ObservationCell* consumer_cell(const ProviderInterestKey& key) const;
  bool remove_consumer_cell(const ProviderInterestKey& key) { return consumer_cells_.erase(key) > 0; }
  [[nodiscard]] size_t consumer_cell_count() const { return consumer_cells_.size(); }

 private:
  absl::flat_hash_map<ProviderInterestKey, ObservationCell> consumer_cells_;
};

// Takes the table's lock, then (after releasing it) the observations' lock;
// never both. Calls `wake_watchers` after both are released when the
// cell's observed status changed or the cell was removed; returns whether
// it did.
bool reconcile_local_consumer_cell(std::mutex& table_mu, const InterestTable& table, std::mutex& observations_mu,
                                   SensingObservations& observations, const std::function<void()>& wake_watchers,
                                   const ProviderInterestKey& key, MonoTime now);

}  // namespace zav::zura::sensing
