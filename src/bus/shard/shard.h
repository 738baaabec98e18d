// A shard: one ring of events behind its own lock, the timestamp source that
// stamps them and the shard's counters.
//
// A `Shard` is reached only through its lock (`LockedShard`); its counters
// are atomics that others read without the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <pthread.h>

#include <mutex>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "bus/event.h"
#include "bus/shard/ring_buffer.h"

namespace zav::bus {

// Safe for concurrent use; totals saturate.
struct alignas(128) ShardCounters {
  std::atomic<uint64_t> events_ingested{0};
  std::atomic<uint64_t> events_dropped{0};  // refused by a full ring, or evicted from it
  std::atomic<uint64_t> batches_dispatched{0};
  std::atomic<uint64_t> events_evicted{0};  // the DropOldest share of events_dropped
  // Events taken from the ring whose batch has since been delivered or
  // given up, in the order they were taken: flush waits on it.
  std::atomic<uint64_t> events_settled{0};
};

// Nanoseconds since the shard was built on the monotonic clock (base's
// process clock, which tests may replace), raised when
// needed so that every timestamp is above the last one (the first is >= 1).
// Used under the shard's lock.
//
// A caller pushing several events at once reads the clock once and stamps
// them all from that reading: they then get consecutive timestamps, as if
// they had all arrived within one nanosecond.
class TimestampGenerator {
 public:
  TimestampGenerator() : origin_(base::mono_now()) {}

  // The clock now, as nanoseconds since the origin (0 if before it).
  [[nodiscard]] uint64_t elapsed() const {
    auto d = base::mono_now() - origin_;
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns < 0 ? 0 : static_cast<uint64_t>(ns);
  }
  uint64_t next() { return next(elapsed()); }

  // The next timestamp for a clock reading of `t`. Aborts when the 64-bit
  // space is exhausted (after about 584 years).
  uint64_t next(uint64_t t) {
    uint64_t last = last_.load(std::memory_order_relaxed);
    if (last == UINT64_MAX) base::fatal("TimestampGenerator: timestamp space exhausted (u64::MAX)");
    if (t <= last) t = last + 1;
    if (t == UINT64_MAX)
      base::fatal("TimestampGenerator: timestamp space exhausted (would return u64::MAX); last=" +
                  std::to_string(last));
    // The shard's lock orders every writer; the atomic lets readers look.
    last_.store(t, std::memory_order_relaxed);
    return t;
  }
  [[nodiscard]] uint64_t last() const { return last_.load(std::memory_order_relaxed); }

 private:
  base::MonoTime origin_;
  std::atomic<uint64_t> last_{0};
};

class Shard {
 public:
  Shard(uint16_t shard_id, uint64_t ring_capacity, std::shared_ptr<ShardCounters> counters)
      : ring_(ring_capacity), counters_(std::move(counters)), shard_id_(shard_id) {}

  [[nodiscard]] uint16_t shard_id() const { return shard_id_; }
  [[nodiscard]] uint64_t ring_capacity() const { return ring_.capacity(); }
  [[nodiscard]] const std::shared_ptr<ShardCounters>& counters() const { return counters_; }

  // The caller holds the lock for all of the following.

  // Takes a timestamp, then stores the event unless the ring is full. On
  // success `payload` has been moved into the ring; on refusal it is left
  // with the caller and the shard's `events_dropped` is raised (the
  // timestamp is spent either way).
  [[nodiscard]] base::Result<uint64_t, IngestionErrorKind> try_push_raw(base::Bytes& payload) {
    return try_push_raw(payload, ts_.elapsed());
  }
  // The same with a clock reading taken earlier by the caller.
  [[nodiscard]] base::Result<uint64_t, IngestionErrorKind> try_push_raw(base::Bytes& payload, uint64_t elapsed) {
    uint64_t t = ts_.next(elapsed);
    if (ring_.full()) {
      counters_->events_dropped.store(sat_inc(counters_->events_dropped), std::memory_order_relaxed);
      return base::fail(IngestionErrorKind::Backpressure);
    }
    ring_.push(InternalEvent{std::move(payload), t, shard_id_});
    counters_->events_ingested.store(sat_inc(counters_->events_ingested), std::memory_order_relaxed);
    return t;
  }
  // Counts an event removed from the ring to make room.
  void count_eviction() {
    counters_->events_evicted.store(sat_inc(counters_->events_evicted), std::memory_order_relaxed);
  }
  // Moves up to `max` of the oldest events to the end of `out`.
  size_t pop_batch_into(std::vector<InternalEvent>& out, size_t max) {
    size_t n = ring_.pop_into(out, max);
    popped_ += n;
    return n;
  }
  // Events ever moved out by pop_batch_into; the ring's head also counts
  // those evicted.
  [[nodiscard]] uint64_t popped() const { return popped_; }
  [[nodiscard]] RingBuffer<InternalEvent>& ring() { return ring_; }
  [[nodiscard]] const TimestampGenerator& timestamps() const { return ts_; }
  [[nodiscard]] const RingBuffer<InternalEvent>& ring() const { return ring_; }

 private:
  static uint64_t sat_inc(const std::atomic<uint64_t>& c) {
    uint64_t v = c.load(std::memory_order_relaxed);
    return v == UINT64_MAX ? v : v + 1;
  }

  RingBuffer<InternalEvent> ring_;
  std::shared_ptr<ShardCounters> counters_;
  TimestampGenerator ts_;
  uint64_t popped_ = 0;
  uint16_t shard_id_;
};

// The shard lock: held for a push, a bucket of pushes or one pop, so a
// waiter spins briefly before it sleeps (glibc's adaptive mutex) instead of
// paying a futex round trip for a wait of a few hundred nanoseconds.
class ShardMutex {
 public:
  ShardMutex();
  ~ShardMutex();
  ShardMutex(const ShardMutex&) = delete;
  ShardMutex& operator=(const ShardMutex&) = delete;
  void lock();
  void unlock();

 private:
  pthread_mutex_t mu_;
};

// A shard and its lock, each shard on lines of its own.
class alignas(128) LockedShard {
 public:
  template <class... A>
  explicit LockedShard(A&&... args) : shard_(std::forward<A>(args)...) {}

  class Guard {
   public:
    explicit Guard(LockedShard& s) : lock_(s.mu_), shard_(&s.shard_) {}
    Shard* operator->() const { return shard_; }
    Shard& operator*() const { return *shard_; }

   private:
    std::unique_lock<ShardMutex> lock_;
    Shard* shard_;
  };
  [[nodiscard]] Guard lock() { return Guard(*this); }
  [[nodiscard]] uint16_t shard_id() const { return shard_.shard_id(); }

 private:
  ShardMutex mu_;
  Shard shard_;
};

}  // namespace zav::bus
