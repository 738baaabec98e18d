// ZavDbSnapshot: the task and memory snapshots packed into one byte string.
//
//   tasks entry     0x00 (absent), or 0x01, state_bytes as varint length and
//                   bytes, then last_seq as 0x00 or 0x01 and a varint
//   memories entry  the same
//
// No magic, version, overall length or checksum; bytes after the memories
// entry are ignored. The model entries are carried as they are and never
// looked into: a bad one fails later, in its model's open.
//
// Plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "mirvan/model_snapshot.h"
#include "mirvan/zavdb/error.h"

namespace zav::mirvan {

struct ZavDbSnapshot {
  std::optional<ModelSnapshot> tasks;
  std::optional<ModelSnapshot> memories;

  [[nodiscard]] std::vector<uint8_t> encode() const;
  // `Snapshot` with the decoder's description of the fault; nothing partial.
  [[nodiscard]] static base::Result<ZavDbSnapshot, ZavDbError> decode(std::span<const uint8_t> bytes);

  friend bool operator==(const ZavDbSnapshot&, const ZavDbSnapshot&) = default;
};

}  // namespace zav::mirvan
