// The records an event travels in: `RawEvent` from a producer, `Event` for a
// parsed value, `InternalEvent` in a ring slot and a batch; the ingest result
// and `IngestionError`.
//
// Immutable value types; the payload buffers are shared, never copied.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json_error.h"
#include "base/json_value.h"

namespace zav::bus {

// An event as it arrives: the payload (normally JSON text, never parsed on
// the ingest path) and its XXH3-64 (seed 0), which picks the shard.
struct RawEvent {
  base::Bytes bytes;
  uint64_t hash = 0;

  [[nodiscard]] static RawEvent from_bytes(base::Bytes bytes);
};

// A parsed event; written out compact with its keys sorted.
struct Event {
  base::json::Value value;
};

// What a ring slot holds and a batch carries.
struct InternalEvent {
  base::Bytes raw;
  uint64_t insertion_ts = 0;  // ns since the shard was built, strictly rising per shard
  uint16_t shard_id = 0;
};

// The shard that took an event and the timestamp it gave it.
struct IngestResult {
  uint16_t shard_id = 0;
  uint64_t timestamp = 0;
  friend bool operator==(const IngestResult&, const IngestResult&) = default;
};

enum class IngestionErrorKind : uint8_t {
  Backpressure,     // "backpressure: ring buffer full"
  Sampled,          // "event dropped due to sampling"
  NoRoutableShard,  // "event has no routable shard"
  ShuttingDown,     // "event bus is shutting down"
  Serialization,    // "serialization error: {}" with the JSON writer's text
  TooLarge,         // "event too large: {}" with the size and the adapter's limit
};

struct IngestionError {
  IngestionErrorKind kind = IngestionErrorKind::Backpressure;
  std::string detail;  // Serialization and TooLarge only

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const IngestionError&, const IngestionError&) = default;
};

// Writes `value` as compact JSON with sorted keys. Refuses what would not
// read back as the same JSON: strings and keys that are not valid UTF-8,
// floats that are not finite, and nesting deeper than the readers accept
// (127 levels).
[[nodiscard]] base::Result<void, base::JsonError> write_event_json(const base::json::Value& value,
                                                                   std::string& out);

}  // namespace zav::bus
