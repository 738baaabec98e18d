// FairScheduler: sealed packets waiting for the router task, one bounded
// lock-free queue per stream, taken out in weighted round-robin order.
//
// Each cycle a stream may yield `quantum` x weight packets; once no stream
// with packets waiting has budget left, every budget is reset. The rotation
// is an immutable list of stream ids swapped whole whenever the set of
// queues changes; a version counter makes a change during a rebuild trigger
// another rebuild, so the last list published is never older than the last
// change. The list carries a reference to each id's queue, so a dequeue
// scans it without touching the map. Every 1024th dequeue sweeps out queues
// that are empty and referenced by nothing but the map and the rotation.
//
// Safe for concurrent use: `enqueue` from any task (it never blocks), and
// `dequeue` is meant for the router task alone but safe from several: calls
// take turns on a short spin lock, under which the dequeue side keeps the
// rotation it last loaded (reloaded only once the version moves) and steps
// its own counters without locked instructions. `pending` is what enqueue
// accepted less what dequeue took, two counters so that neither side's
// count costs the other a shared line; it may briefly disagree with the
// queues, which only affects batching.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/cache_padded.h"
#include "base/sharded_map.h"
#include "base/slot.h"
#include "zura/transport/detail/bounded_queue.h"
#include "base/socket_addr.h"

namespace zav::rt {
class Notify;
}

namespace zav::zura {

struct QueuedPacket {
  base::SocketAddr dest;
  base::Bytes packet;  // sealed
  uint64_t stream_id = 0;
};

// Shared between the scheduler's map and whoever enqueues into it; safe for
// concurrent use. Only the scheduler's dequeue pops from `queue`, one call
// at a time.
struct StreamQueue {
  StreamQueue(size_t capacity, uint64_t w) : queue(capacity), weight(w) {}

  detail::BoundedQueue<QueuedPacket> queue;
  std::atomic<uint64_t> served{0};  // taken in the current cycle
  std::atomic<uint64_t> weight;     // 0 counts as 1
};

class FairScheduler {
 public:
  static constexpr uint64_t kDefaultQuantum = 16;
  static constexpr size_t kDefaultPerStreamCapacity = 1024;
  static constexpr uint64_t kSweepEvery = 1024;

  // A capacity of 0 is fatal ("capacity must be non-zero").
  FairScheduler(uint64_t quantum, size_t per_stream_capacity);
  ~FairScheduler();
  FairScheduler(const FairScheduler&) = delete;
  FairScheduler& operator=(const FairScheduler&) = delete;

  // False when the stream's queue is full: the packet is dropped.
  bool enqueue(QueuedPacket packet);
  [[nodiscard]] std::optional<QueuedPacket> dequeue();

  // Completes at the next notification; one sent while nobody waited is
  // kept and consumed at once. Cancellation leaves a stored notification in
  // place. The scheduler must outlive the wait.
  [[nodiscard]] boost::asio::awaitable<void, boost::asio::any_io_executor> wait();
  // Sends a notification with no packet, for a waiter that must look at
  // something else (its stop flag).
  void wake();

  // Registers an opened stream's queue with weight max(weight, 1), or sets
  // the weight of the queue that exists.
  void register_stream(uint64_t stream_id, uint8_t fairness_weight);
  void note_stream_set_changed();

  [[nodiscard]] uint64_t pending() const noexcept {
    // Taken first: every packet it counts was accepted before it was taken.
    const uint64_t taken = taken_->load(std::memory_order_acquire);
    const uint64_t accepted = accepted_->load(std::memory_order_acquire);
    return accepted > taken ? accepted - taken : 0;
  }
  [[nodiscard]] uint64_t quantum() const noexcept { return quantum_; }
  [[nodiscard]] size_t per_stream_capacity() const noexcept { return per_stream_capacity_; }
  [[nodiscard]] size_t queue_count() const { return queues_.size(); }
  [[nodiscard]] std::shared_ptr<StreamQueue> queue(uint64_t stream_id) const;
  // The ids of the current rotation, in order.
  [[nodiscard]] std::vector<uint64_t> active_streams() const;

 private:
  struct RotationEntry {
    uint64_t stream_id;
    std::shared_ptr<StreamQueue> queue;
  };
  struct Rotation {
    uint64_t version = 0;  // `active_version` when the list was collected
    std::vector<RotationEntry> entries;
  };

  void rebuild_active_streams();
  void sweep_idle_queues();
  [[nodiscard]] bool has_budget(const StreamQueue& q) const noexcept;
  class DequeueTurn;
  // In a dequeue turn: the latest published rotation.
  const Rotation& dequeue_rotation();
  // In a dequeue turn: one round-robin pass from `cursor` mod |L|; true
  // once a packet was taken into `out`.
  bool scan(const Rotation& l, bool budgeted, std::optional<QueuedPacket>& out);

  base::ShardedMap<uint64_t, std::shared_ptr<StreamQueue>> queues_;
  base::Slot<const Rotation> active_streams_;
  base::CachePadded<std::atomic<uint64_t>> active_version_{0};
  const uint64_t quantum_;
  const size_t per_stream_capacity_;
  std::unique_ptr<rt::Notify> wakeup_;
  base::CachePadded<std::atomic<uint64_t>> accepted_{0};
  // The dequeue side, written only in a dequeue turn.
  base::CachePadded<std::atomic<bool>> dequeue_busy_{false};
  base::CachePadded<std::atomic<uint64_t>> taken_{0};
  std::shared_ptr<const Rotation> dequeue_rotation_;
  size_t cursor_index_ = 0;  // cursor_ mod the length of dequeue_rotation_
  std::atomic<uint64_t> cursor_{0};
  std::atomic<uint64_t> dequeue_calls_{0};
};

}  // namespace zav::zura
