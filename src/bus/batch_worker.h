// The two tasks between a shard's ring and the adapter: the drain task moves
// slices of the ring into the shard's channel, the batch worker gathers them
// into batches sized by the recent arrival rate and hands each to the
// adapter, retrying failures that may pass.
//
// `BatchWorker` is the batch worker's state and batching rule, confined to
// that one task; it takes the time as an argument so that it can be stepped
// in tests. The tasks read time through base's process clock.
#pragma once

#include <chrono>
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "bus/adapter.h"
#include "bus/batch.h"
#include "bus/bus_counters.h"
#include "bus/config.h"
#include "bus/event.h"
#include "bus/task.h"

namespace zav::rt {
class Notify;
template <class T>
class TaskHandle;
namespace mpsc {
template <class T>
class Sender;
template <class T>
class Receiver;
}  // namespace mpsc
}  // namespace zav::rt

namespace zav::bus {

class ShardManager;

using EventList = std::vector<InternalEvent>;
using BatchSender = rt::mpsc::Sender<EventList>;
using BatchReceiver = rt::mpsc::Receiver<EventList>;

inline constexpr size_t kBatchChannelCapacity = 1024;
inline constexpr size_t kDrainSlice = 1000;
inline constexpr size_t kFinalDrainSlice = 10'000;
inline constexpr size_t kHistoryLimit = 1024;

class BatchWorker {
 public:
  using Instant = base::MonoTime;

  BatchWorker(const BatchConfig& config, uint16_t shard_id, uint64_t producer_nonce, Instant now);

  // How long to wait for the next list: what is left of max_delay.
  [[nodiscard]] base::Duration wait_time(Instant now) const;
  // A list from the drain task; a batch when one closes.
  [[nodiscard]] std::optional<Batch> on_list(EventList list, Instant now);
  // The same, moving the events out of `list`, which is left empty with its
  // room.
  [[nodiscard]] std::optional<Batch> take_list(EventList& list, Instant now);
  // A batch when the pending one is due by age.
  [[nodiscard]] std::optional<Batch> check_timeout(Instant now);
  // The pending events as a last batch, if any.
  [[nodiscard]] std::optional<Batch> close_final();
  // An emptied list of a dispatched batch, kept as the room of the next
  // `pending` (lists that are not empty or too small are let go).
  void recycle(EventList spent);

  [[nodiscard]] uint64_t current_batch_size() const { return current_batch_size_; }
  [[nodiscard]] size_t pending() const { return pending_.size(); }
  [[nodiscard]] uint64_t next_sequence() const { return next_sequence_; }

 private:
  void update_size(Instant now);
  Batch close();

  BatchConfig config_;
  std::deque<std::pair<Instant, uint64_t>> history_;
  Instant last_adjust_;
  uint64_t current_batch_size_;
  uint64_t received_total_ = 0;
  EventList pending_;
  EventList spare_;  // empty, with room for max_size, or nothing
  std::optional<Instant> batch_start_;
  uint64_t next_sequence_ = 0;
  uint64_t producer_nonce_;
  uint16_t shard_id_;
};

// The wait after failed attempt `attempt` of shard `shard_id`: 100 ms x
// 2^min(attempt, 5), moved by up to a quarter either way by a hash of the
// two, at least 1 ms.
[[nodiscard]] base::Duration dispatch_backoff(uint16_t shard_id, uint32_t attempt);

// The moment after which batches are no longer offered to the adapter:
// none until shutdown sets it. Safe for concurrent use.
class GiveUpAt {
 public:
  void set(base::MonoTime t) { ns_.store(t.time_since_epoch().count()); }
  // Whether `t` is at or past the moment.
  [[nodiscard]] bool passed(base::MonoTime t) const { return t.time_since_epoch().count() >= ns_.load(); }
  // What is left of it from `now`; never while unset.
  [[nodiscard]] base::Duration left(base::MonoTime now) const;

 private:
  std::atomic<base::MonoTime::rep> ns_{std::numeric_limits<base::MonoTime::rep>::max()};
};

// Hands the batch to the adapter, each attempt bounded by `timeout` (an
// attempt that runs out is abandoned) and by `give_up` when that is set.
// Transient, Backpressure and a time-out are retried after a back-off while
// the back-off ends within `timeout` of the first attempt, and in any case
// for the first `retries` retries; no attempt is made once `give_up` has
// passed. Yields whether the adapter took the batch. Cancellation stops the
// attempts.
Task<bool> dispatch_batch(std::shared_ptr<Adapter> adapter, std::shared_ptr<const Batch> batch,
                          base::Duration timeout, uint32_t retries, uint16_t shard_id,
                          std::shared_ptr<const GiveUpAt> give_up = nullptr);

// Emptied slices handed back from a shard's batch worker to its drain task,
// so that a busy shard does not allocate a list per slice. Safe for
// concurrent use.
class SlicePool {
 public:
  static constexpr size_t kKept = 4;

  // An empty list with room for `room` events, or one without room.
  [[nodiscard]] EventList take(size_t room);
  // Kept when it is empty, has room for a slice and the pool is not full.
  void give(EventList list);

 private:
  std::mutex mu_;
  std::vector<EventList> lists_;
};

struct BatchWorkerArgs {
  BatchConfig batch;
  base::Duration adapter_timeout;
  uint32_t dispatch_retries = 0;
  uint16_t shard_id = 0;
  std::shared_ptr<Adapter> adapter;
  std::shared_ptr<ShardManager> shard_manager;
  std::shared_ptr<BusCounters> counters;
  uint64_t producer_nonce = 1;
  std::shared_ptr<const GiveUpAt> give_up;
  std::shared_ptr<SlicePool> slices;  // where emptied lists go back to the drain task; none to let them go
};

// The idle looks of every drain task of one bus, taken by one task: every
// 100 µs it checks each ring under its lock and wakes the drain tasks whose
// ring holds events, so that an idle bus pays one timer per tick instead of
// one per shard. After `kQuietLooks` looks that found every ring empty the
// clock parks, and the next push into a ring resumes it (`resume_if_parked`,
// one atomic load per ingest call): a bus that takes no events costs no
// wake-ups at all, and one that does is looked at every 100 µs as before.
// Safe for concurrent use.
class DrainClock {
 public:
  static constexpr uint32_t kQuietLooks = 100;

  explicit DrainClock(size_t shards);
  ~DrainClock();
  DrainClock(const DrainClock&) = delete;
  DrainClock& operator=(const DrainClock&) = delete;

  // The drain task at table position `pos` waits here while its ring is
  // empty.
  Task<void> idle(size_t pos);
  void wake(size_t pos);
  void wake_all();
  [[nodiscard]] size_t size() const { return wakes_.size(); }

  // Called after a push (and by shutdown): restarts a parked clock.
  void resume_if_parked() {
    if (parked_.load(std::memory_order_acquire)) resume();
  }
  void resume();
  [[nodiscard]] bool parked() const { return parked_.load(std::memory_order_acquire); }

 private:
  friend Task<void> run_drain_clock(std::shared_ptr<DrainClock>, std::shared_ptr<ShardManager>,
                                    std::shared_ptr<std::atomic<bool>>);

  std::vector<std::unique_ptr<rt::Notify>> wakes_;
  std::unique_ptr<rt::Notify> resumed_;
  std::atomic<bool> parked_{false};
};

// Ticks the clock until `shutting_down` is raised, then wakes every drain
// task once more so that each goes on to its final drain. Whoever raises
// `shutting_down` resumes the clock afterwards.
[[nodiscard]] rt::TaskHandle<void> spawn_drain_clock(std::shared_ptr<DrainClock> clock,
                                                     std::shared_ptr<ShardManager> shard_manager,
                                                     std::shared_ptr<std::atomic<bool>> shutting_down);

// Both tasks are spawned on the calling thread's runtime. The drain task
// ends after its final drain once `shutting_down` and then `ingest_stopped`
// are raised (or at once if the channel's receiver is gone); the batch
// worker ends after its last batch once every sender of the channel is gone.
// Given a clock, the drain task's idle looks are the clock's; without one it
// sleeps 100 µs between looks itself.
[[nodiscard]] rt::TaskHandle<void> spawn_batch_worker(BatchWorkerArgs args, BatchReceiver rx);
[[nodiscard]] rt::TaskHandle<void> spawn_drain_worker_for_shard(uint16_t shard_id,
                                                                std::shared_ptr<ShardManager> shard_manager,
                                                                BatchSender tx,
                                                                std::shared_ptr<std::atomic<bool>> shutting_down,
                                                                std::shared_ptr<std::atomic<bool>> ingest_stopped,
                                                                std::shared_ptr<DrainClock> clock = nullptr,
                                                                std::shared_ptr<SlicePool> slices = nullptr);

}  // namespace zav::bus
