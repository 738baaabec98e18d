// BusCounters: the bus-wide running totals, shared by the bus, its batch
// workers and stats readers; they outlive the bus while anyone holds them,
// so the totals stay readable after a shutdown.
//
// Safe for concurrent use; every total saturates. The counters producers
// raise are striped by the producer's in-flight slot, so producers on
// different cores write different lines; the others sit alone on lines of
// their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/cache_padded.h"
#include "bus/in_flight.h"

namespace zav::bus {

struct ShardCounters;

// A copy of the counters at one moment (each read on its own).
struct BusStats {
  uint64_t events_ingested = 0;
  uint64_t events_dropped = 0;
  uint64_t batches_dispatched = 0;
  uint64_t events_dispatched = 0;
  uint64_t batches_dispatch_failed = 0;
  uint64_t events_dispatch_failed = 0;
  uint64_t events_lost = 0;
  friend bool operator==(const BusStats&, const BusStats&) = default;
};

// The running totals. Evictions by a full ring are counted by the shards
// themselves (under their lock, at no cost to the push) and added in when
// the totals are read: `dropped()` and `lost()` include them.
struct BusCounters {
  StripedTotal events_ingested;
  // Refused at ingest, plus accepted events lost later other than evicted.
  StripedTotal events_dropped;
  base::CachePadded<std::atomic<uint64_t>> batches_dispatched{0};
  base::CachePadded<std::atomic<uint64_t>> events_dispatched{0};
  // Batches the adapter still refused after every attempt, and their events.
  base::CachePadded<std::atomic<uint64_t>> batches_dispatch_failed{0};
  base::CachePadded<std::atomic<uint64_t>> events_dispatch_failed{0};
  // Accepted events that never reached the adapter, given up after every
  // attempt or left behind by shutdown or release. Each is also in
  // events_dropped.
  StripedTotal events_lost;
  // Of those lost, the events the adapter later found it holds: taken back
  // out of the lost, dropped and failed totals and counted as dispatched.
  base::CachePadded<std::atomic<uint64_t>> events_recovered{0};
  // The shards' counters, for their evictions; set before the counters are
  // shared and not changed afterwards.
  std::vector<std::shared_ptr<const ShardCounters>> shards;

  // Counts `n` accepted events as lost (and so as dropped).
  void lose(size_t slot, uint64_t n) {
    if (n == 0) return;
    events_dropped.add(slot, n);
    events_lost.add(slot, n);
  }
  [[nodiscard]] uint64_t evicted() const;
  // Every event dropped: refused, evicted, given up or left behind.
  [[nodiscard]] uint64_t dropped() const;
  // Every accepted event that will never reach the adapter.
  [[nodiscard]] uint64_t lost() const;
  // Raises events_recovered to the adapter's total.
  void recovered(uint64_t total);
  [[nodiscard]] BusStats snapshot() const;
};

// The shards' own counters, summed over all shards.
struct ShardTotals {
  uint64_t shard_events_ingested = 0;
  uint64_t shard_events_dropped = 0;
  uint64_t shard_batches_dispatched = 0;
};

}  // namespace zav::bus
