// Batch: the events of one shard handed to the adapter in one call.
//
// Immutable once closed; shared read-only between the batch worker and the
// adapter (the same handle for every attempt of one dispatch).
#pragma once

#include <cstdint>
#include <vector>

#include "bus/event.h"

namespace zav::bus {

struct Batch {
  uint16_t shard_id = 0;
  // In ring order, so insertion_ts rises along the list.
  std::vector<InternalEvent> events;
  // The sequence of the first event: event i has sequence + i.
  uint64_t sequence = 0;
  // Never 0.
  uint64_t producer_nonce = 1;
};

}  // namespace zav::bus
