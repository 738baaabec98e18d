// NodeFolds: the node's three built-in folds (capability, reservation,
// island topology), the capability-set cache, the fold router serving
// kinds 1, 3 and 4, and the fold-generation table.
//
// Safe for concurrent use. Each fold owns its expiry task, which lives as
// long as the fold.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "base/clock.h"
#include "base/sharded_map.h"
#include "zura/node/node_types.h"

namespace zav::rt {
class Runtime;
}

namespace zav::zura {

template <class K>
class Fold;
struct CapabilityFoldKind;
struct ReservationFoldKind;
struct IslandFoldKind;
class CapabilitySetCache;
class FoldChannelRouter;
class FoldRegistry;

// One generation slot: the last generation handed out and when, in wall
// microseconds since the Unix epoch.
struct FoldGenerationEntry {
  uint64_t counter = 0;
  uint64_t last_used_us = 0;
};

using FoldGenerationTable = base::ShardedMap<std::pair<uint16_t, uint64_t>, FoldGenerationEntry>;

// Forgets the slots last used more than an hour before `now_us`; returns
// how many went.
size_t prune_fold_generations(FoldGenerationTable& table, uint64_t now_us);

struct NodeFolds {
  std::shared_ptr<Fold<CapabilityFoldKind>> capability_fold;
  std::shared_ptr<CapabilitySetCache> capability_set_cache;
  std::shared_ptr<Fold<ReservationFoldKind>> reservation_fold;
  std::shared_ptr<Fold<IslandFoldKind>> island_fold;

  mutable std::shared_mutex fold_router_mu;
  std::shared_ptr<FoldChannelRouter> fold_router;  // under fold_router_mu

  // Keyed by (fold kind, item key); written under one shard's lock at a time.
  std::shared_ptr<FoldGenerationTable> fold_generations = std::make_shared<FoldGenerationTable>();

  // The three folds with their expiry tasks on `runtime`, and the registry
  // routing kinds 1, 3 and 4 to them.
  [[nodiscard]] static std::shared_ptr<NodeFolds> create(const std::shared_ptr<rt::Runtime>& runtime);
  [[nodiscard]] std::shared_ptr<FoldChannelRouter> router() const {
    std::shared_lock lk(fold_router_mu);
    return fold_router;
  }
};

}  // namespace zav::zura
