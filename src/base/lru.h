// Lru<K, V>: a map of bounded size that evicts the least recently used
// entry. Entries live in one preallocated array linked in recency order;
// the index table is sized for the capacity up front, so neither grows.
//
// `Lru` is not thread-safe; `SyncLru` wraps one in a mutex held for a
// single operation and hands out copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace zav::base {

template <class K, class V>
class Lru {
 public:
  // A capacity of 0 keeps nothing.
  explicit Lru(std::size_t capacity) : capacity_(capacity) {
    nodes_.reserve(capacity);
    index_.reserve(capacity);
  }

  std::size_t len() const { return index_.size(); }
  std::size_t capacity() const { return capacity_; }

  // The value, made the most recently used; null when absent. The pointer
  // is valid until the next call that changes the cache.
  V* get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    touch(it->second);
    return &nodes_[it->second].value;
  }

  // Inserts or replaces `key`, which becomes the most recently used. When
  // a new key finds the cache full, the least recently used entry is
  // evicted first and returned.
  std::optional<std::pair<K, V>> put(K key, V value) {
    if (capacity_ == 0) return std::pair<K, V>(std::move(key), std::move(value));
    auto it = index_.find(key);
    if (it != index_.end()) {
      nodes_[it->second].value = std::move(value);
      touch(it->second);
      return std::nullopt;
    }
    std::optional<std::pair<K, V>> evicted;
    uint32_t i;
    if (index_.size() == capacity_) {
      i = tail_;
      unlink(i);
      index_.erase(nodes_[i].key);
      evicted.emplace(std::move(nodes_[i].key), std::move(nodes_[i].value));
      nodes_[i].key = key;
      nodes_[i].value = std::move(value);
    } else if (free_ != kNil) {
      i = free_;
      free_ = nodes_[i].next;
      nodes_[i].key = key;
      nodes_[i].value = std::move(value);
    } else {
      i = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(Node{key, std::move(value), kNil, kNil});
    }
    index_.emplace(std::move(key), i);
    link_front(i);
    return evicted;
  }

  // Removes `key`; returns its value, if it was present.
  std::optional<V> remove(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    uint32_t i = it->second;
    index_.erase(it);
    unlink(i);
    std::optional<V> out(std::move(nodes_[i].value));
    // The slot keeps moved-from objects until reused.
    nodes_[i].next = free_;
    free_ = i;
    return out;
  }

 private:
  static constexpr uint32_t kNil = UINT32_MAX;

  struct Node {
    K key;
    V value;
    uint32_t prev;
    uint32_t next;
  };

  void unlink(uint32_t i) {
    Node& n = nodes_[i];
    if (n.prev != kNil) nodes_[n.prev].next = n.next; else head_ = n.next;
    if (n.next != kNil) nodes_[n.next].prev = n.prev; else tail_ = n.prev;
    n.prev = n.next = kNil;
  }

  void link_front(uint32_t i) {
    Node& n = nodes_[i];
    n.prev = kNil;
    n.next = head_;
    if (head_ != kNil) nodes_[head_].prev = i; else tail_ = i;
    head_ = i;
  }

  void touch(uint32_t i) {
    if (head_ == i) return;
    unlink(i);
    link_front(i);
  }

  std::size_t capacity_;
  std::vector<Node> nodes_;
  absl::flat_hash_map<K, uint32_t> index_;
  uint32_t head_ = kNil;  // most recently used
  uint32_t tail_ = kNil;  // least recently used
  uint32_t free_ = kNil;  // removed slots, chained through `next`
};

// Safe for concurrent use.
template <class K, class V>
class SyncLru {
 public:
  explicit SyncLru(std::size_t capacity) : lru_(capacity) {}

  std::optional<V> get(const K& key) {
    std::lock_guard lock(mu_);
    V* v = lru_.get(key);
    if (!v) return std::nullopt;
    return *v;
  }

  // Evicted entries are released after the lock is dropped.
  void put(K key, V value) {
    std::optional<std::pair<K, V>> evicted;
    std::lock_guard lock(mu_);
    evicted = lru_.put(std::move(key), std::move(value));
  }

  std::optional<V> remove(const K& key) {
    std::lock_guard lock(mu_);
    return lru_.remove(key);
  }

  std::size_t len() const {
    std::lock_guard lock(mu_);
    return lru_.len();
  }

 private:
  mutable std::mutex mu_;
  Lru<K, V> lru_;
};

}  // namespace zav::base
