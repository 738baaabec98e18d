// NodeTraversal: NAT traversal and rendezvous state: the fixed rendezvous
// settings, the waiters of reflex probes, punch introductions, punch acks
// and keepalives, the budgets, the node's NAT class and reflexive address,
// the traversal counters, the NAT classification state and the upgrade
// loop's per-peer records.
//
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/duration.h"
#include "base/slot.h"
#include "base/socket_addr.h"
#include "rt/oneshot.h"
#include "zura/node/node_types.h"

namespace zav::zura {

struct TraversalStats;

struct RendezvousSettings {
  base::Duration probe_timeout = base::Duration::from_secs(3);
  base::Duration punch_timeout = base::Duration::from_secs(5);
  base::Duration punch_fire_delay = base::Duration::from_millis(500);
  base::Duration introduce_timeout = base::Duration::from_secs(5);
  base::Duration pair_record_lifetime = base::Duration::from_secs(1800);
  base::Duration budget_window = base::Duration::from_secs(10);
  uint64_t max_unsolicited_in_flight = 8;
  uint32_t punch_requests_per_window = 4;
  uint32_t introductions_per_window = 4;
  friend bool operator==(const RendezvousSettings&, const RendezvousSettings&) = default;
};

struct PunchIntroduceOutcome {
  base::SocketAddr peer_reflex;
  uint64_t fire_at_us = 0;
};
struct PunchAck {
  uint64_t punch_id = 0;
};
struct Keepalive {
  uint64_t punch_id = 0;
  uint32_t nonce = 0;
};

template <class T>
using SharedOneshot = std::shared_ptr<rt::OneshotSender<T>>;

struct ReflexWaiter {
  uint64_t peer = 0;
  SharedOneshot<base::SocketAddr> reply;
};
struct PunchIntroduceWaiter {
  uint64_t coordinator = 0;
  uint64_t target = 0;
  uint32_t request = 0;
  SharedOneshot<PunchIntroduceOutcome> reply;
};
struct PunchAckWaiter {
  uint64_t coordinator = 0;
  uint64_t target = 0;
  SharedOneshot<PunchAck> reply;
};
struct KeepaliveWaiter {
  uint64_t punch_id = 0;
  SharedOneshot<Keepalive> reply;
};

// Rate limits of introductions and punch requests, per window.
class RendezvousBudgets {
 public:
  [[nodiscard]] size_t tracked() const;

 private:
  mutable std::mutex mu_;
  size_t tracked_ = 0;  // under mu_
};

struct NatState {
  uint32_t class_code = 0xFFFF'FFFF;  // none
  uint64_t epoch = 0;
  bool in_progress = false;
};

struct UpgradeCacheEntry {
  base::MonoTime next_attempt{};
  uint32_t attempts = 0;
  bool in_flight = false;
  bool done = false;
};

struct NodeTraversal {
  RendezvousSettings rendezvous_settings;
  NodeIdMap<ReflexWaiter> reflex_waiters;
  NodeIdMap<PunchIntroduceWaiter> punch_introduce_waiters;
  NodeIdMap<PunchAckWaiter> punch_ack_waiters;
  std::atomic<uint64_t> next_traversal_id{1};
  std::atomic<uint32_t> next_punch_request{1};
  AddrMap<KeepaliveWaiter> keepalive_waiters;
  std::shared_ptr<RendezvousBudgets> rendezvous_budgets = std::make_shared<RendezvousBudgets>();
  std::atomic<uint8_t> nat_class{0};
  base::Slot<const base::SocketAddr> reflex_addr;
  std::atomic<bool> reflex_override_active{false};
  std::mutex reflex_override_lock;
  std::shared_ptr<TraversalStats> traversal_stats;
  std::mutex nat_state_mu;
  NatState nat_state;  // under nat_state_mu
  NodeIdMap<UpgradeCacheEntry> upgrade_cache;
};

}  // namespace zav::zura
