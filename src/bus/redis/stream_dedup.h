// RedisStreamDedup: a consumer's bounded memory of the stream entries' dedup
// ids it has seen, so that copies of a batch written twice can be skipped.
// First in, first out: when full, the id seen first is forgotten first, and
// seeing an id again does not make it younger.
//
// Not thread-safe: `is_duplicate` and `clear` need exclusive access; owners
// guard it with a mutex. Ids come from shared streams, so the set hashes
// with a key drawn at random for each instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_set.h>

#include "base/siphash.h"

namespace zav::bus {

class RedisStreamDedup {
 public:
  static constexpr size_t kMaxCapacity = size_t{1} << 24;

  // 0 becomes 1; above kMaxCapacity becomes kMaxCapacity.
  [[nodiscard]] static RedisStreamDedup with_capacity(size_t capacity) { return RedisStreamDedup(capacity); }

  RedisStreamDedup(RedisStreamDedup&&) = default;
  RedisStreamDedup& operator=(RedisStreamDedup&&) = default;

  // True when `id` was seen and is still remembered; otherwise remembers it
  // (forgetting the oldest when full) and returns false.
  bool is_duplicate(std::string_view id);
  void clear();

  [[nodiscard]] size_t len() const { return seen_.size(); }
  [[nodiscard]] size_t capacity() const { return capacity_; }
  [[nodiscard]] bool is_empty() const { return seen_.empty(); }

 private:
  explicit RedisStreamDedup(size_t capacity);

  struct Hash {
    base::SipKey key;
    size_t operator()(std::string_view s) const {
      return base::siphash13({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, key);
    }
  };

  // The ids live in `order`; `seen` refers to them (a deque keeps its
  // elements in place when either end changes).
  std::deque<std::string> order_;
  absl::flat_hash_set<std::string_view, Hash> seen_;
  size_t capacity_;
};

}  // namespace zav::bus
