// Read heat: decaying counters of how often content is read, and the
// bounded per-hash table of them a blob store keeps.
//
// HeatCounter is a plain value. BlobHeatRegistry is not thread-safe: its
// owner serialises every call (the blob stores hold it under their own
// mutex).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/clock.h"
#include "base/duration.h"

namespace zav::pelox {

// Below this a decayed heat counts as cold.
inline constexpr double kHeatFloor = 2.220446049250313e-16;

struct HeatCounter {
  // Heat last announced for this key; 0.0 after a withdrawal.
  std::optional<double> last_emitted;
  base::MonoTime last_update{};
  // Zero: the value never decays.
  base::Duration half_life{};
  double value = 0.0;

  HeatCounter() = default;
  HeatCounter(base::Duration half_life, base::MonoTime now) : last_update(now), half_life(half_life) {}

  // Halves the value per half-life since the last update (a clock that went
  // back counts as no time), to 0 past 64 half-lives or below kHeatFloor.
  void decay(base::MonoTime now);
  // decay(now), then one more read.
  void bump(base::MonoTime now);
};

using HeatKey = std::array<uint8_t, 32>;

// At most `capacity` counters (0: no limit); the least recently touched one
// makes room for a new hash.
class BlobHeatRegistry {
 public:
  explicit BlobHeatRegistry(size_t capacity = 0) : capacity_(capacity) {}

  // The hash's counter, created with (half_life, now) when absent; every
  // call makes the hash the most recently used. The reference stays valid
  // until the next call that may evict.
  HeatCounter& entry_mut(const HeatKey& hash, base::Duration half_life, base::MonoTime now);

  [[nodiscard]] const HeatCounter* get(const HeatKey& hash) const;
  [[nodiscard]] size_t size() const { return counters_.size(); }
  [[nodiscard]] size_t capacity() const { return capacity_; }
  // Hashes their owner marks as announced; eviction forgets them.
  void mark_emitted(const HeatKey& hash) { emitted_.insert(hash); }
  void unmark_emitted(const HeatKey& hash) { emitted_.erase(hash); }
  [[nodiscard]] bool is_emitted(const HeatKey& hash) const { return emitted_.contains(hash); }
  // Every (hash, counter), in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [h, c] : counters_) f(h, c);
  }
  // Forgets one hash.
  void remove(const HeatKey& hash);

 private:
  absl::flat_hash_map<HeatKey, HeatCounter> counters_;
  absl::flat_hash_set<HeatKey> emitted_;
  absl::flat_hash_map<HeatKey, uint64_t> ticks_;
  size_t capacity_ = 0;
  std::map<uint64_t, HeatKey> lru_;  // tick -> hash, oldest first
  uint64_t next_tick_ = 0;
};

}  // namespace zav::pelox
