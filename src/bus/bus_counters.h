// BusCounters: the bus-wide running totals, shared by the bus, its batch
// workers and stats readers.
//
// Safe for concurrent use; every total saturates. The two counters every
// producer raises are striped by the producer's in-flight slot, so producers
// on different cores write different lines; the others sit alone on lines
// of their own.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/cache_padded.h"
#include "bus/in_flight.h"

namespace zav::bus {

struct BusCounters {
  StripedTotal events_ingested;
  StripedTotal events_dropped;
  base::CachePadded<std::atomic<uint64_t>> batches_dispatched{0};
  base::CachePadded<std::atomic<uint64_t>> events_dispatched{0};
  // Batches the adapter still refused after every retry, and their events.
  base::CachePadded<std::atomic<uint64_t>> batches_dispatch_failed{0};
  base::CachePadded<std::atomic<uint64_t>> events_dispatch_failed{0};
};

// A copy of the counters at one moment (each read on its own).
struct BusStats {
  uint64_t events_ingested = 0;
  uint64_t events_dropped = 0;
  uint64_t batches_dispatched = 0;
  uint64_t events_dispatched = 0;
  uint64_t batches_dispatch_failed = 0;
  uint64_t events_dispatch_failed = 0;
  friend bool operator==(const BusStats&, const BusStats&) = default;
};

// The shards' own counters, summed over all shards.
struct ShardTotals {
  uint64_t shard_events_ingested = 0;
  uint64_t shard_events_dropped = 0;
  uint64_t shard_batches_dispatched = 0;
};

}  // namespace zav::bus
