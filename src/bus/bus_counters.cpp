#include "bus/bus_counters.h"

#include "bus/shard/shard.h"

namespace zav::bus {
namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

uint64_t BusCounters::evicted() const {
  uint64_t n = 0;
  for (const auto& s : shards) n = sat_add(n, s->events_evicted.load(std::memory_order_relaxed));
  return n;
}

uint64_t BusCounters::dropped() const { return sat_add(events_dropped.load(), evicted()); }

uint64_t BusCounters::lost() const { return sat_add(events_lost.load(), evicted()); }

BusStats BusCounters::snapshot() const {
  BusStats s;
  s.events_ingested = events_ingested.load();
  s.events_dropped = dropped();
  s.batches_dispatched = batches_dispatched->load();
  s.events_dispatched = events_dispatched->load();
  s.batches_dispatch_failed = batches_dispatch_failed->load();
  s.events_dispatch_failed = events_dispatch_failed->load();
  s.events_lost = lost();
  return s;
}

}  // namespace zav::bus
