// NodeSensing: the node's sensing state: the interest table keyed by the
// fleet root, the origin emitter (present only when sensing emission is
// configured), observations, the leader, gates and expectations, the
// branch lock, the emitter's wake-up and the sensing counters.
//
// Safe for concurrent use. Lock order: `branch_lock` first, then one at a
// time the mutexes of the interest table, the observations and the
// emitter; the leader and expectation mutexes are taken alone.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/duration.h"
#include "rt/watch.h"
#include "zura/node/node_types.h"
#include "zura/sensing/incarnation_gate.h"
#include "zura/sensing/interest_table.h"
#include "zura/sensing/leader.h"
#include "zura/sensing/observations.h"
#include "zura/sensing/origin_emitter.h"
#include "zura/sensing/upstream_damper.h"

namespace zav::zura {

using SensingKey = std::array<uint8_t, 32>;

// The sensing tables are the sensing area's; the node holds them under the
// mutexes below. The interest table is kept with the fleet root it answers
// for.
using sensing::IncarnationSeqGate;
using sensing::OriginEmitter;
using sensing::SensingLeader;
using sensing::SensingObservations;

class InterestTable : public sensing::InterestTable {
 public:
  InterestTable(const SensingKey& fleet_root, uint64_t quota) : sensing::InterestTable(quota), fleet_root_(fleet_root) {}
  [[nodiscard]] const SensingKey& fleet_root() const noexcept { return fleet_root_; }

 private:
  SensingKey fleet_root_;
};

struct SensingInterestLeases {};

struct SensingCounters {
  std::array<std::atomic<uint64_t>, 22> c{};
};

struct NodeSensing {
  std::shared_ptr<std::mutex> branch_lock = std::make_shared<std::mutex>();

  std::mutex interest_table_mu;
  std::optional<InterestTable> interest_table;  // under its mutex; set at construction

  std::mutex origin_emitter_mu;
  std::optional<OriginEmitter> origin_emitter;  // under its mutex

  std::mutex sensing_observations_mu;
  SensingObservations sensing_observations;  // under its mutex

  rt::WatchSender<uint64_t> sensing_changes;

  std::mutex sensing_leader_mu;
  std::optional<SensingLeader> sensing_leader;  // under its mutex

  std::mutex incarnation_gate_mu;
  IncarnationSeqGate incarnation_gate;  // under its mutex

  base::ShardedMap<SensingKey, uint64_t> sensing_fold_gates;
  base::ShardedMap<std::string, uint64_t> sensing_evaluators;

  std::mutex interest_expectations_mu;  // alone
  SensingInterestLeases interest_leases;

  std::shared_ptr<rt::Notify> sensing_wakeup;
  std::atomic<uint64_t> sensing_epoch{0};
  std::shared_ptr<SensingCounters> sensing_counters = std::make_shared<SensingCounters>();
  sensing::UpstreamDamper upstream_damper;

  NodeSensing() : sensing_changes(rt::watch<uint64_t>(0).first) {}

  [[nodiscard]] bool has_origin_emitter() {
    std::lock_guard lk(origin_emitter_mu);
    return origin_emitter.has_value();
  }
};

}  // namespace zav::zura
