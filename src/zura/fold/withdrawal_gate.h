// WithdrawalSeqGate: remembers, per (withdrawing peer, withdrawn
// destination), the highest route-withdrawal sequence acted on, so that an
// old or replayed withdrawal cannot tear down a route re-established since.
//
// Safe for concurrent use. Each decision is made under one shard's lock, so
// two admissions for the same pair are serialised. The gate holds at most
// `kCapacity` pairs beyond one admission: past that it keeps the
// `kRetained` pairs whose last admission attempt is most recent (a logical
// clock stamps every attempt, refused ones included). Counting and eviction
// take one shard lock at a time and may run concurrently with admissions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/sharded_map.h"

namespace zav::zura {

class WithdrawalSeqGate {
 public:
  static constexpr std::size_t kCapacity = 8192;
  static constexpr std::size_t kRetained = 6144;

  struct SeqEntry {
    uint64_t seq = 0;
    uint64_t touched = 0;
  };

  WithdrawalSeqGate() = default;
  WithdrawalSeqGate(const WithdrawalSeqGate&) = delete;
  WithdrawalSeqGate& operator=(const WithdrawalSeqGate&) = delete;

  // True when the withdrawal is to be acted on: the pair is new (any
  // sequence, 0 included) or `sequence` exceeds the highest admitted.
  [[nodiscard]] bool admit(uint64_t sender, uint64_t destination, uint64_t sequence);

  // Drops every pair of `sender`, so a peer that restarted its sequence
  // numbers is heard again.
  void forget_sender(uint64_t sender);

  // Number of pairs held (exact only while no writer runs).
  std::size_t size() const { return entries_.size(); }

 private:
  void evict_if_over_capacity();

  base::ShardedMap<std::pair<uint64_t, uint64_t>, SeqEntry> entries_;
  std::atomic<uint64_t> clock_{0};
};

}  // namespace zav::zura
