// The build side of the hash joins: the keyed build rows by key, each key's
// rows in input order, with a matched flag per row. The rows stay in the
// caller's vector; the table holds their positions.
//
// Every added row is charged key length + payload length + 64 bytes
// against a limit; the row that takes the total past it is refused (a total
// of exactly the limit passes). Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "ulbrin/result_row.h"

namespace zav::ulbrin::detail {

class BuildTable {
 public:
  BuildTable(const std::vector<ResultRow>& rows, uint64_t limit) : rows_(rows), limit_(limit) {}

  // Adds rows_[row] under `key`; false once the estimate passes the limit.
  [[nodiscard]] bool add(std::string key, size_t row);

  // Calls f(row position) for each row under `key`, in input order, and
  // marks them matched.
  template <class F>
  void match(const std::string& key, F&& f) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    for (size_t e = it->second.first; e != kEnd; e = entries_[e].next) {
      entries_[e].matched = true;
      f(entries_[e].row);
    }
  }
  // Calls f(row position) for each row never matched, in the table's order.
  template <class F>
  void each_unmatched(F&& f) const {
    for (const auto& [key, chain] : index_) {
      for (size_t e = chain.first; e != kEnd; e = entries_[e].next) {
        if (!entries_[e].matched) f(entries_[e].row);
      }
    }
  }

 private:
  static constexpr size_t kEnd = SIZE_MAX;
  struct Entry {
    size_t row;
    size_t next = kEnd;
    bool matched = false;
  };
  struct Chain {
    size_t first, last;
  };

  const std::vector<ResultRow>& rows_;
  uint64_t limit_;
  uint64_t total_ = 0;
  std::vector<Entry> entries_;
  absl::flat_hash_map<std::string, Chain> index_;
};

}  // namespace zav::ulbrin::detail
