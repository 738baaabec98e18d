// The build side of the hash joins: the keyed build rows by key, each key's
// rows in input order, with a matched flag per row. The rows stay in the
// caller's vector; the table holds their positions. `Key` is the key bytes
// (std::string) or, for the row-intrinsic keys, the numbers they encode:
// equal numbers are exactly equal key bytes, and numbers are cheaper to
// hash and hold.
//
// Every added row is charged key length + payload length + 64 bytes
// against a limit; the row that takes the total past it is refused (a total
// of exactly the limit passes). Not thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "ulbrin/result_row.h"

namespace zav::ulbrin::detail {

// Origin and/or seq of a row, as its intrinsic join key holds them.
struct IntrinsicKey {
  uint64_t origin = 0;
  uint64_t seq = 0;
  friend bool operator==(const IntrinsicKey&, const IntrinsicKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const IntrinsicKey& k) {
    return H::combine(std::move(h), k.origin, k.seq);
  }
};

template <class Key>
class BuildTable {
 public:
  BuildTable(const std::vector<ResultRow>& rows, uint64_t limit) : rows_(rows), limit_(limit) {}

  // Room for `n` rows, so that filling the table never rehashes.
  void reserve(size_t n) {
    entries_.reserve(n);
    index_.reserve(n);
  }

  // Adds rows_[row] under `key`, whose encoded form is `key_bytes` long;
  // false once the estimate passes the limit.
  [[nodiscard]] bool add(Key key, size_t key_bytes, size_t row) {
    const uint64_t charge = uint64_t{key_bytes} + rows_[row].payload.size();
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    total_ = total_ > kMax - 64 - charge ? kMax : total_ + charge + 64;
    // Positions are 32-bit: the budget admits far fewer rows than that.
    if (total_ > limit_ || entries_.size() >= kEnd) return false;
    const auto e = static_cast<uint32_t>(entries_.size());
    entries_.push_back(Entry{static_cast<uint32_t>(row)});
    auto [it, fresh] = index_.try_emplace(std::move(key), Chain{e, e});
    if (!fresh) {
      entries_[it->second.last].next = e;
      it->second.last = e;
    }
    return true;
  }

  // Calls f(row position) for each row under `key`, in input order, and
  // marks them matched.
  template <class F>
  void match(const Key& key, F&& f) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    for (uint32_t e = it->second.first; e != kEnd; e = entries_[e].next) {
      entries_[e].matched = true;
      f(size_t{entries_[e].row});
    }
  }
  // Calls f(row position) for each row never matched, in the table's order.
  template <class F>
  void each_unmatched(F&& f) const {
    for (const auto& [key, chain] : index_) {
      for (uint32_t e = chain.first; e != kEnd; e = entries_[e].next) {
        if (!entries_[e].matched) f(size_t{entries_[e].row});
      }
    }
  }

 private:
  static constexpr uint32_t kEnd = std::numeric_limits<uint32_t>::max();
  struct Entry {
    uint32_t row;
    uint32_t next = kEnd;
    bool matched = false;
  };
  struct Chain {
    uint32_t first, last;
  };

  const std::vector<ResultRow>& rows_;
  uint64_t limit_;
  uint64_t total_ = 0;
  std::vector<Entry> entries_;
  absl::flat_hash_map<Key, Chain> index_;
};

}  // namespace zav::ulbrin::detail
