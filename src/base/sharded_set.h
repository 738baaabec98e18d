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
      : shards_(shards) {}

  ShardedSet(const ShardedSet&) = delete;
  ShardedSet& operator=(const ShardedSet&) = delete;

  std::size_t shard_count() const { return shards_.count(); }

  template <class Q = K>
  bool contains(const Q& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    return s.table.contains(key);
  }

  // True if the key was not present.
  bool insert(K key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    return s.table.insert(std::move(key)).second;
  }

  // True if the key was present.
  template <class Q = K>
  bool remove(const Q& key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    return s.table.erase(key) != 0;
  }

  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < shards_.count(); ++i) {
      std::shared_lock lock(shards_[i].mu);
      for (const K& k : shards_[i].table) f(k);
    }
  }

  // Keeps the keys for which `f(const K&)` returns true.
  template <class F>
  void retain(F&& f) {
    for (std::size_t i = 0; i < shards_.count(); ++i) {
      std::unique_lock lock(shards_[i].mu);
      absl::erase_if(shards_[i].table, [&](const K& k) { return !f(k); });
    }
  }

  std::size_t size() const { return shards_.size(); }

  bool empty() const { return size() == 0; }

  void clear() { shards_.clear(); }

 private:
  using Shards = detail::ShardArray<Set, Hash>;
  using Shard = typename Shards::Shard;

  template <class Q>
  Shard& shard(const Q& key) {
    return shards_.of(key);
  }
  template <class Q>
  const Shard& shard(const Q& key) const {
    return shards_.of(key);
  }

  Shards shards_;
};

}  // namespace zav::base
