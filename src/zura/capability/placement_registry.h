// PlacementFilterRegistry: the one process-wide table of user-supplied
// placement filters by id. No placement path reads it; it offers
// registration, a presence test and removal.
//
// Safe for concurrent use: a sharded map, one shard locked per operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/sharded_map.h"

namespace zav::zura {

// A test of a candidate node. Implementations must be safe for concurrent use.
class PlacementFilter {
 public:
  virtual ~PlacementFilter() = default;
  // True when the candidate is acceptable.
  [[nodiscard]] virtual bool placement_score(uint64_t candidate_node_id) const = 0;
};

struct RegisteredEntry {
  std::string source;  // "python" for filters the Python binding registers
  std::shared_ptr<const PlacementFilter> filter;
};

class PlacementFilterRegistry {
 public:
  PlacementFilterRegistry() = default;

  // The process-wide instance: made on first use, never dropped.
  [[nodiscard]] static PlacementFilterRegistry& global();

  // Inserts when the id is free; a taken id keeps its entry and the new one
  // is dropped. True when inserted.
  bool register_filter(std::string id, RegisteredEntry entry);
  [[nodiscard]] bool contains(std::string_view id) const;
  // True when an entry was removed.
  bool remove(std::string_view id);

 private:
  base::ShardedMap<std::string, RegisteredEntry> entries_;
};

}  // namespace zav::zura
