#include "zura/node/folds.h"

#include "zura/fold/capability_bridge.h"
#include "zura/fold/capability_fold.h"
#include "zura/fold/dispatch.h"
#include "zura/fold/reservation_fold.h"

namespace zav::zura {

std::shared_ptr<NodeFolds> NodeFolds::create(const std::shared_ptr<rt::Runtime>& runtime) {
  auto f = std::make_shared<NodeFolds>();
  f->capability_fold = CapabilityFold::create(runtime, kFoldSweepPeriod);
  f->capability_set_cache = CapabilitySetCache::with_capacity();
  f->reservation_fold = ReservationFold::create(runtime, kFoldSweepPeriod);
  f->island_fold = IslandTopologyFold::create(runtime, kFoldSweepPeriod);

  static_assert(CapabilityFoldKind::kKindId == 1 && ReservationFoldKind::kKindId == 3 &&
                IslandFoldKind::kKindId == 4);
  auto registry = std::make_shared<FoldRegistry>();
  registry->register_dispatch(CapabilityFoldKind::kKindId,
                              std::make_shared<FoldDispatchAdapter<CapabilityFoldKind>>(f->capability_fold));
  registry->register_dispatch(ReservationFoldKind::kKindId,
                              std::make_shared<FoldDispatchAdapter<ReservationFoldKind>>(f->reservation_fold));
  registry->register_dispatch(IslandFoldKind::kKindId,
                              std::make_shared<FoldDispatchAdapter<IslandFoldKind>>(f->island_fold));
  f->fold_router = std::move(registry);
  return f;
}

}  // namespace zav::zura
