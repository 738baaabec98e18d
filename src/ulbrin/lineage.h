// Lineage emission: one row per pre-walked lineage entry, in entry order,
// with the entry's origin, its tip_seq (0 when unknown) and an empty
// payload. The walk itself is the caller's; the operator's origin,
// direction and depths only take part in the plan's fingerprint.
#pragma once

#include <vector>

#include "ulbrin/plan.h"
#include "ulbrin/result_row.h"

namespace zav::ulbrin {

[[nodiscard]] std::vector<ResultRow> execute_lineage_emit(const LineageEmit& op);

}  // namespace zav::ulbrin
