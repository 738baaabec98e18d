// Island matching: the islands whose host's capability entry matches a
// host query and whose own record fits, and their ordering by policy.
// Read-only; the two folds are never locked at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "zura/fold/capability_fold.h"
#include "zura/fold/reservation_fold.h"

namespace zav::zura {

enum class SelectionPolicy : uint8_t { LeastLoaded = 0, Pack = 1, LoadBand = 2, LowestId = 3 };

// "least_loaded", "pack", "load_band", "lowest_id".
[[nodiscard]] std::optional<SelectionPolicy> selection_policy_from_name(std::string_view name);

struct MatchCriteria {
  std::vector<std::string> tags_all;
  std::vector<std::string> tags_any;
  std::vector<std::vector<std::string>> tag_groups_all;
  std::optional<std::string> region;
  std::vector<std::string> require_all;
  std::vector<std::string> require_any;
  std::optional<float> max_load;
  std::optional<uint32_t> max_p50_latency_us;
  size_t min_units = 0;
  std::optional<std::string> prefer_capability;
  SelectionPolicy selection = SelectionPolicy::LeastLoaded;
  float load_band_target = 0.5f;

  // The Composite host query of the first four items.
  [[nodiscard]] CapabilityQuery host_query() const;
};

using HostIdSet = absl::flat_hash_set<uint64_t, FxU64Hasher>;

[[nodiscard]] std::vector<IslandRecord> match_island_records(const CapabilityFold& capabilities,
                                                             const IslandTopologyFold& islands,
                                                             const MatchCriteria& criteria,
                                                             const CapabilityQuery& host_query,
                                                             const HostIdSet& excluded);
[[nodiscard]] inline std::vector<IslandRecord> match_island_records(const CapabilityFold& capabilities,
                                                                    const IslandTopologyFold& islands,
                                                                    const MatchCriteria& criteria,
                                                                    const HostIdSet& excluded) {
  return match_island_records(capabilities, islands, criteria, criteria.host_query(), excluded);
}

// Ids best first; a stable sort, ties by id.
[[nodiscard]] std::vector<uint64_t> select_islands(std::vector<IslandRecord> records, SelectionPolicy policy,
                                                   float load_band_target = 0.5f);

// The node's match operation: preferred islands first, each part by policy.
[[nodiscard]] std::vector<uint64_t> match_islands(const CapabilityFold& capabilities,
                                                  const IslandTopologyFold& islands, const MatchCriteria& criteria,
                                                  const HostIdSet& excluded);

}  // namespace zav::zura
