// The memory model's records: texts stored under a caller-chosen id, with
// tags (kept exactly as given: order, duplicates and empty strings
// included), a source, a pinned mark and two caller-supplied timestamps.
//
// Records are shared and immutable: the state maps each id to a reference
// to its record, results hand out further references, and the fold replaces
// a record instead of changing it, so a list handed out never changes under
// its holder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace zav::mirvan {

struct Memory {
  uint64_t id = 0;
  std::string content;
  std::vector<std::string> tags;
  std::string source;
  uint64_t created_ns = 0;
  uint64_t updated_ns = 0;
  bool pinned = false;

  friend bool operator==(const Memory&, const Memory&) = default;
};

using MemoryRef = std::shared_ptr<const Memory>;

// Iteration order is unspecified; nothing relies on it.
struct MemoriesState {
  absl::flat_hash_map<uint64_t, MemoryRef> memories;
};

}  // namespace zav::mirvan
