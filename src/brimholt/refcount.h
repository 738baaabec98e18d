// BlobRefcountTable: every chunk a mesh blob store has stored, with its
// size, first and last observation time and a reference count. Entries are
// only added and updated; one with count 0 is a collection candidate.
//
// Safe for concurrent use: one shard's lock per update, each shard's read
// lock in turn for the count.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/sharded_map.h"
#include "brimholt/hash.h"

namespace zav::brimholt {

struct RefcountEntry {
  std::optional<uint64_t> size_bytes;  // as first reported
  uint64_t first_observed_ms = 0;
  uint64_t last_observed_ms = 0;
  uint32_t refcount = 0;
  friend bool operator==(const RefcountEntry&, const RefcountEntry&) = default;
};

class BlobRefcountTable {
 public:
  [[nodiscard]] static std::shared_ptr<BlobRefcountTable> create();

  // Records a stored (or found already stored) chunk; `now_ms` is wall-clock
  // milliseconds since the Unix epoch. A known hash keeps its first size.
  void store_observed(const BlobHash& hash, uint64_t size_bytes, uint64_t now_ms);
  // Entries with count 0; not an atomic view across shards.
  [[nodiscard]] uint64_t zero_refcount_count() const;
  [[nodiscard]] std::optional<RefcountEntry> get(const BlobHash& hash) const { return map_.get(hash); }

 private:
  base::ShardedMap<BlobHash, RefcountEntry> map_;
};

}  // namespace zav::brimholt
