// zav.h must stand alone as C++, and its records must keep the layout C
// hosts compile against.
#include "zav/zav.h"

#include <cstddef>

static_assert(sizeof(ZavIngestResult) == 16 && offsetof(ZavIngestResult, timestamp) == 8);
static_assert(sizeof(ZavPollResult) == 32 && offsetof(ZavPollResult, next_id) == 16 &&
              offsetof(ZavPollResult, has_more) == 24);
static_assert(sizeof(ZavStoredEvent) == 48 && offsetof(ZavStoredEvent, raw_len) == 24 &&
              offsetof(ZavStoredEvent, insertion_ts) == 32 && offsetof(ZavStoredEvent, shard_id) == 40);
static_assert(sizeof(ZavBusStats) == 24);
