// ShardedSet: the set counterpart of ShardedMap (same sharding, locking
// and callback rules; see sharded_map.h).
//
// Safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "base/sharded_map.h"

namespace zav::base {

template <class K, class Hash = typename detail::DefaultHashing<K>::Hash,
          class Eq = typename detail::DefaultHashing<K>::Eq>
class ShardedSet {
  using Set = absl::flat_hash_set<K, Hash, Eq>;

 public:
  explicit ShardedSet(std::size_t shards = detail::default_shard_count())
      : count_(shards), shift_(detail::shard_shift(count_)), shards_(new Shard[count_]) {}

  ShardedSet(const ShardedSet&) = delete;
  ShardedSet& operator=(const ShardedSet&) = delete;

  std::size_t shard_count() const { return count_; }

  template <class Q = K>
  bool contains(const Q& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    return s.set.contains(key);
  }

  // True if the key was not present.
  bool insert(K key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    return s.set.insert(std::move(key)).second;
  }

  // True if the key was present.
  template <class Q = K>
  bool remove(const Q& key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    return s.set.erase(key) != 0;
  }

  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < count_; ++i) {
      std::shared_lock lock(shards_[i].mu);
      for (const K& k : shards_[i].set) f(k);
    }
  }

  // Keeps the keys for which `f(const K&)` returns true.
  template <class F>
  void retain(F&& f) {
    for (std::size_t i = 0; i < count_; ++i) {
      std::unique_lock lock(shards_[i].mu);
      absl::erase_if(shards_[i].set, [&](const K& k) { return !f(k); });
    }
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      std::shared_lock lock(shards_[i].mu);
      n += shards_[i].set.size();
    }
    return n;
  }

  bool empty() const { return size() == 0; }

  void clear() {
    for (std::size_t i = 0; i < count_; ++i) {
      Set dropped;
      std::unique_lock lock(shards_[i].mu);
      dropped.swap(shards_[i].set);
    }
  }

 private:
  struct alignas(kCacheLine) Shard {
    mutable std::shared_mutex mu;
    Set set;
  };

  template <class Q>
  Shard& shard(const Q& key) {
    return shards_[detail::shard_of(static_cast<uint64_t>(Hash{}(key)), shift_)];
  }
  template <class Q>
  const Shard& shard(const Q& key) const {
    return shards_[detail::shard_of(static_cast<uint64_t>(Hash{}(key)), shift_)];
  }

  std::size_t count_;
  unsigned shift_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace zav::base
