// The build table of the hash joins, exposed for the tests of its budget.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/error.h"
#include "ulbrin/error.h"
#include "ulbrin/result_row.h"

namespace zav::ulbrin::detail {

struct BuildEntry {
  ResultRow row;
  bool matched = false;
};

using KeyedRow = std::pair<std::string, ResultRow>;
// Key bytes to the rows carrying them, in build-input order; never an empty list.
using BuildTable = absl::flat_hash_map<std::string, std::vector<BuildEntry>>;

// Fails with JoinMemoryExceeded once the running estimate passes `limit`
// (a total of exactly the limit passes); the rows are released.
[[nodiscard]] base::Result<BuildTable, ZuraError> build_hash_join_table_from_keyed(std::vector<KeyedRow> pairs,
                                                                                 uint64_t limit);

}  // namespace zav::ulbrin::detail
