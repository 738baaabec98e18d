#include "pelox/blob_heat_registry.h"

#include <chrono>
#include <cmath>

namespace zav::pelox {

void HeatCounter::decay(base::MonoTime now) {
  if (!half_life.is_zero() && value != 0.0) {
    const double elapsed =
        now > last_update ? std::chrono::duration<double>(now - last_update).count() : 0.0;
    const double hl = static_cast<double>(half_life.secs()) + static_cast<double>(half_life.subsec_nanos()) / 1e9;
    const double r = elapsed / hl;
    if (r > 64.0) {
      value = 0.0;
    } else {
      value *= std::exp2(-r);
      if (value < kHeatFloor) value = 0.0;
    }
  }
  last_update = now;
}

void HeatCounter::bump(base::MonoTime now) {
  decay(now);
  value += 1.0;
}

HeatCounter& BlobHeatRegistry::entry_mut(const HeatKey& hash, base::Duration half_life, base::MonoTime now) {
  if (capacity_ != 0 && counters_.size() >= capacity_ && !counters_.contains(hash) && !lru_.empty()) {
    const auto oldest = lru_.begin();
    const HeatKey victim = oldest->second;
    lru_.erase(oldest);
    ticks_.erase(victim);
    counters_.erase(victim);
    emitted_.erase(victim);
  }
  const uint64_t tick = next_tick_;
  if (next_tick_ != UINT64_MAX) ++next_tick_;
  auto [it, fresh] = ticks_.try_emplace(hash, tick);
  if (!fresh) {
    lru_.erase(it->second);
    it->second = tick;
  }
  // A saturated tick is shared by every later hash: the newest keeps it.
  lru_[tick] = hash;
  return counters_.try_emplace(hash, half_life, now).first->second;
}

const HeatCounter* BlobHeatRegistry::get(const HeatKey& hash) const {
  auto it = counters_.find(hash);
  return it == counters_.end() ? nullptr : &it->second;
}

void BlobHeatRegistry::remove(const HeatKey& hash) {
  if (auto it = ticks_.find(hash); it != ticks_.end()) {
    lru_.erase(it->second);
    ticks_.erase(it);
  }
  counters_.erase(hash);
  emitted_.erase(hash);
}

}  // namespace zav::pelox
