// The capability announcements of a failed peer. Kept apart: the fold's
// headers and the failure detector share type names.
#include "zura/fold/capability_fold.h"
#include "zura/node/folds.h"
#include "zura/node/housekeeping.h"

namespace zav::zura {

void forget_capability_publisher(NodeFolds& folds, uint64_t node_id) {
  if (folds.capability_fold) (void)folds.capability_fold->remove_publisher(node_id);
}

}  // namespace zav::zura
