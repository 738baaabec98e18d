// The stored-event record: the value of a stream entry's "d" field.
//
// Written as {"r":<raw>,"t":<insertion_ts>,"s":<shard_id>}, the raw bytes
// spliced in unchanged. A raw payload that would not read back as exactly
// itself there (not one JSON value, white space around it, invalid UTF-8,
// nesting past the reader's limit) is written as {"b":"<Base64 of the
// bytes>","t":...,"s":...} instead, so every stored event can be polled
// back byte for byte and no payload can add keys to its record.
//
// Read leniently: keys in any order, white space anywhere, other keys
// skipped, "t" and "s" default to 0, or an array [r, t, s] with t and s
// optional. Unreadable: "r" (or, in its absence, "b") missing, a known key
// repeated, "t" not a u64, "s" not a u16, an empty array, more than three
// elements, anything after the value, nesting past 127 levels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json_error.h"
#include "bus/adapter.h"
#include "bus/event.h"

namespace zav::bus::redis {

struct StoredRecord {
  base::Bytes raw;
  uint64_t insertion_ts = 0;
  uint16_t shard_id = 0;
};

// Appends the record of `event` to `out`.
void serialize_event(const InternalEvent& event, std::string& out);
// The record as a fresh text.
[[nodiscard]] base::Result<std::string, AdapterError> serialize_event(const InternalEvent& event);

// Reads a record; `raw` of the result is a slice of `record` when spliced.
[[nodiscard]] base::Result<StoredRecord, base::JsonError> read_stored_record(const base::Bytes& record);

// One stream entry as a StoredEvent; Serialization when the record is unreadable.
[[nodiscard]] base::Result<StoredEvent, AdapterError> deserialize_event(std::string id,
                                                                        std::optional<std::string> dedup_id,
                                                                        const base::Bytes& record);

}  // namespace zav::bus::redis
