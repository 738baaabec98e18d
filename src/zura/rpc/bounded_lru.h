// BoundedLru: the fixed-size recency map behind a served service's reply
// caches: 4096 entries, its table sized up front so no request makes it
// grow, the least recently used entry evicted to make room.
//
// Safe for concurrent use: one mutex, held for a single get, insert or
// remove and never while anything else is locked; `get` hands out copies.
#pragma once

#include <cstddef>
#include <optional>

#include "base/lru.h"

namespace zav::zura {

template <class K, class V>
class BoundedLru {
 public:
  static constexpr size_t kCapacity = 4096;

  BoundedLru() : lru_(kCapacity) {}
  BoundedLru(const BoundedLru&) = delete;
  BoundedLru& operator=(const BoundedLru&) = delete;

  // A hit becomes the most recently used.
  [[nodiscard]] std::optional<V> get(const K& key) { return lru_.get(key); }
  // An existing key takes the new value; a new key evicts the least
  // recently used entry when the map is full. Either way it becomes the
  // most recently used.
  void insert(K key, V value) { lru_.put(std::move(key), std::move(value)); }
  // The removed value, if the key was present.
  std::optional<V> remove(const K& key) { return lru_.remove(key); }
  [[nodiscard]] size_t size() const { return lru_.len(); }

 private:
  base::SyncLru<K, V> lru_;
};

}  // namespace zav::zura
