#include "bus/bus_counters.h"

#include "bus/shard/shard.h"

namespace zav::bus {
namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

uint64_t BusCounters::evicted() const {
  uint64_t n = 0;
  for (const auto& s : shards) n = sat_add(n, s->events_evicted.load(std::memory_order_relaxed));
  return n;
}

uint64_t BusCounters::dropped() const {
  return sat_sub(sat_add(events_dropped.load(), evicted()), events_recovered->load());
}

uint64_t BusCounters::lost() const { return sat_sub(sat_add(events_lost.load(), evicted()), events_recovered->load()); }

void BusCounters::recovered(uint64_t total) {
  uint64_t seen = events_recovered->load();
  while (seen < total && !events_recovered->compare_exchange_weak(seen, total)) {
  }
}

BusStats BusCounters::snapshot() const {
  BusStats s;
  s.events_ingested = events_ingested.load();
  s.events_dropped = dropped();
  s.batches_dispatched = batches_dispatched->load();
  const uint64_t back = events_recovered->load();
  s.events_dispatched = sat_add(events_dispatched->load(), back);
  s.batches_dispatch_failed = batches_dispatch_failed->load();
  s.events_dispatch_failed = sat_sub(events_dispatch_failed->load(), back);
  s.events_lost = lost();
  return s;
}

}  // namespace zav::bus
