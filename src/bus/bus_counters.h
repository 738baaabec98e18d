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

#include "base/cache_padded.h"
#include "bus/in_flight.h"

namespace zav::bus {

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

struct BusCounters {
  StripedTotal events_ingested;
  // Refused at ingest, plus every accepted event that was lost later.
  StripedTotal events_dropped;
  base::CachePadded<std::atomic<uint64_t>> batches_dispatched{0};
  base::CachePadded<std::atomic<uint64_t>> events_dispatched{0};
  // Batches the adapter still refused after every attempt, and their events.
  base::CachePadded<std::atomic<uint64_t>> batches_dispatch_failed{0};
  base::CachePadded<std::atomic<uint64_t>> events_dispatch_failed{0};
  // Accepted events that never reached the adapter: evicted by a full ring,
  // given up after every attempt, or left behind by shutdown or release.
  // Each is also in events_dropped.
  StripedTotal events_lost;

  // Counts `n` accepted events as lost (and so as dropped).
  void lose(size_t slot, uint64_t n) {
    if (n == 0) return;
    events_dropped.add(slot, n);
    events_lost.add(slot, n);
  }

  [[nodiscard]] BusStats snapshot() const {
    BusStats s;
    s.events_ingested = events_ingested.load();
    s.events_dropped = events_dropped.load();
    s.batches_dispatched = batches_dispatched->load();
    s.events_dispatched = events_dispatched->load();
    s.batches_dispatch_failed = batches_dispatch_failed->load();
    s.events_dispatch_failed = events_dispatch_failed->load();
    s.events_lost = events_lost.load();
    return s;
  }
};

// The shards' own counters, summed over all shards.
struct ShardTotals {
  uint64_t shard_events_ingested = 0;
  uint64_t shard_events_dropped = 0;
  uint64_t shard_batches_dispatched = 0;
};

}  // namespace zav::bus
