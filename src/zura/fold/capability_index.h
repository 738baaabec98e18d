// The capability fold's secondary index: literal tags, synthetic tags
// ("model:<id>", "tool:<id>", "gpu:present", "gpu:vendor:<word>"), regions
// and states, each mapped to the posting set of entry keys carrying it.
//
// Invariants (under the fold's index write lock): a key is in the posting
// set of value v exactly when its live entry carries v; no posting set is
// empty; every live entry is in exactly one state posting set.
//
// Not thread-safe: the fold core calls the hooks under its write locks and
// readers hold its read locks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "zura/fold/fold.h"
#include "zura/fold/fx_hash.h"
#include "zura/fold/wire.h"

namespace zav::zura {

// (member_id, publisher node id).
using CapabilityKey = std::pair<uint64_t, uint64_t>;
using PostingSet = absl::flat_hash_set<CapabilityKey, FxU64Hasher>;

// The synthetic tags of a membership, in derivation order, duplicates kept.
[[nodiscard]] std::vector<std::string> derive_synthetic_index_tags(const CapabilityMembership& m);

struct CapabilityIndexInner {
  absl::flat_hash_map<std::string, PostingSet> literal;
  absl::flat_hash_map<std::string, PostingSet> synthetic;
  absl::flat_hash_map<std::string, PostingSet> region;
  absl::flat_hash_map<NodeState, PostingSet> state;

  void on_insert(const CapabilityKey& key, const FoldEntry<CapabilityMembership>& entry);
  void on_remove(const CapabilityKey& key, const FoldEntry<CapabilityMembership>& entry);
  // State, region, tags (in order) and hardware unchanged.
  [[nodiscard]] static bool index_payload_equivalent(const FoldEntry<CapabilityMembership>& old_entry,
                                                     const FoldEntry<CapabilityMembership>& new_entry);

  [[nodiscard]] const PostingSet* literal_set(std::string_view tag) const;
  [[nodiscard]] const PostingSet* synthetic_set(std::string_view tag) const;
  [[nodiscard]] const PostingSet* region_set(std::string_view region) const;
  [[nodiscard]] const PostingSet* state_set(NodeState s) const;
};

}  // namespace zav::zura
