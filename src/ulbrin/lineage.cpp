#include "ulbrin/lineage.h"

namespace zav::ulbrin {

std::vector<ResultRow> execute_lineage_emit(const LineageEmit& op) {
  std::vector<ResultRow> out;
  out.reserve(op.entries.size());
  for (const LineageEntry& e : op.entries) out.push_back(ResultRow{e.origin, e.tip_seq.value_or(SeqNum(0)), {}});
  return out;
}

}  // namespace zav::ulbrin
