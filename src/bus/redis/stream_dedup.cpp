#include "bus/redis/stream_dedup.h"

#include <algorithm>

#include "base/random.h"

namespace zav::bus {

RedisStreamDedup::RedisStreamDedup(size_t capacity)
    : seen_(0, Hash{base::SipKey{base::random_u64(), base::random_u64()}}),
      capacity_(std::clamp<size_t>(capacity, 1, kMaxCapacity)) {
  // Room for a typical window up front; a huge one grows as it fills.
  seen_.reserve(std::min<size_t>(capacity_, 1 << 16));
}

bool RedisStreamDedup::is_duplicate(std::string_view id) {
  if (!seen_.empty() && seen_.contains(id)) return true;
  if (seen_.size() >= capacity_) {
    seen_.erase(std::string_view(order_.front()));
    order_.pop_front();
  }
  order_.emplace_back(id);
  seen_.insert(std::string_view(order_.back()));
  return false;
}

void RedisStreamDedup::clear() {
  seen_.clear();
  order_.clear();
}

}  // namespace zav::bus
