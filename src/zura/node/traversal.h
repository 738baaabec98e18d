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
#include "zura/transport/traversal_msg.h"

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

// What a waiting punch request learns from its coordinator: the
// introduction, or the reason byte of a refusal.
struct PunchIntroduceOutcome {
  std::optional<PunchIntroduce> introduced;
  uint8_t reject_reason = 0;  // when not introduced
};
// `punch_id` is the sender's node id; a waiter holds the introduced peer's.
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
// Keyed by the peer to punch to. `request_id` tells one connect's entry
// from a newer one's; `nonce` is the one the request carried.
struct PunchIntroduceWaiter {
  uint64_t request_id = 0;
  uint64_t coordinator = 0;
  uint32_t nonce = 0;
  SharedOneshot<PunchIntroduceOutcome> reply;
};
// Keyed by the peer whose acknowledgement is awaited; only the named
// coordinator may deliver it.
struct PunchAckWaiter {
  uint64_t request_id = 0;
  uint64_t coordinator = 0;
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

  // Unsolicited punches running now, one per counting TrainSlot.
  std::atomic<uint64_t> unsolicited_in_flight{0};

 private:
  mutable std::mutex mu_;
  size_t tracked_ = 0;  // under mu_
};

// The permit of one unsolicited punch; a slot holding the budgets gives
// its place back when dropped, one without counts nothing. Move-only.
class TrainSlot {
 public:
  TrainSlot() = default;
  explicit TrainSlot(std::shared_ptr<RendezvousBudgets> budgets) : budgets_(std::move(budgets)) {}
  TrainSlot(TrainSlot&& o) noexcept : budgets_(std::move(o.budgets_)) {}
  TrainSlot& operator=(TrainSlot&& o) noexcept {
    if (this != &o) {
      release();
      budgets_ = std::move(o.budgets_);
    }
    return *this;
  }
  TrainSlot(const TrainSlot&) = delete;
  TrainSlot& operator=(const TrainSlot&) = delete;
  ~TrainSlot() { release(); }

 private:
  void release() noexcept {
    if (budgets_) budgets_->unsolicited_in_flight.fetch_sub(1, std::memory_order_acq_rel);
    budgets_.reset();
  }
  std::shared_ptr<RendezvousBudgets> budgets_;
};

// A node's NAT class as it publishes it; a stored byte above 3 reads as
// Unknown.
enum class NatClass : uint8_t { Unknown = 0, Open = 1, Cone = 2, Symmetric = 3 };
[[nodiscard]] constexpr NatClass nat_class_from_byte(uint8_t b) noexcept {
  return b > 3 ? NatClass::Unknown : static_cast<NatClass>(b);
}

struct NatState {
  uint32_t class_code = 0xFFFF'FFFF;  // none
  uint64_t epoch = 0;
  bool in_progress = false;
};

// One peer's upgrade record; an absent entry reads as a fresh one (next
// attempt now, no failures, neither mark).
struct UpgradeCacheEntry {
  base::MonoTime next_attempt{};
  uint32_t failures = 0;  // saturating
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
