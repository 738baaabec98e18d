// NodeRouting: how the node reaches other nodes and notices their loss:
// the router (with its routing table and fair scheduler), the failure
// detector, the reroute policy, the proximity graph, and the state of route
// withdrawals and event pingwaves.
//
// Safe for concurrent use; each component carries its own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "zura/node/node_types.h"

namespace zav::zura {

class ZavRouter;
class FailureDetector;
class ReroutePolicy;
class ProximityGraph;
class WithdrawalSeqGate;

struct EventPingwaveState {
  std::mutex mu;
  std::optional<base::MonoTime> last_emission;  // under mu
  bool deferred_pending = false;                // under mu
};

// Key of a recent withdrawal flood: the withdrawn node and the excluded
// peer, if any.
using WithdrawalFloodKey = std::pair<uint64_t, std::optional<uint64_t>>;

struct NodeRouting {
  std::shared_ptr<ZavRouter> router;
  std::shared_ptr<FailureDetector> failure_detector;
  std::shared_ptr<ReroutePolicy> reroute;
  std::shared_ptr<ProximityGraph> proximity;
  std::shared_ptr<WithdrawalSeqGate> withdrawal_gate;
  SharedCounter withdrawal_seq = make_counter();
  base::ShardedMap<WithdrawalFloodKey, base::MonoTime> withdrawal_floods;
  SharedCounter withdrawal_repairs = make_counter();
  EventPingwaveState event_pingwave_state;
};

}  // namespace zav::zura
