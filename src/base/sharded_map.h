// ShardedMap: a concurrent hash map made of shards, each an
// absl::flat_hash_map behind its own std::shared_mutex.
//
// Safe for concurrent use. A key lives in the shard chosen by the top bits
// of its hash (the shard's own table indexes by the low bits, so the two
// choices stay independent). Readers take one shard's shared lock, writers
// its exclusive lock; no operation holds two shard locks at once, so
// `for_each`, `retain` and `size` see each shard at a different moment.
//
// Callbacks run under a shard lock: they must be short and must not call
// back into the same map (that deadlocks on the shard's lock).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "base/cache_padded.h"

namespace zav::base {

namespace detail {

// Four shards per hardware thread, rounded up to a power of two.
std::size_t default_shard_count();

// Rounds a requested count up to a power of two (at least 1) and returns
// the right-shift that maps a 64-bit hash to a shard index.
inline unsigned shard_shift(std::size_t& count) {
  if (count == 0) count = 1;
  if (count > (std::size_t{1} << 16)) count = std::size_t{1} << 16;
  count = std::bit_ceil(count);
  return 64 - static_cast<unsigned>(std::countr_zero(count));
}

inline std::size_t shard_of(uint64_t hash, unsigned shift) {
  return shift >= 64 ? 0 : static_cast<std::size_t>(hash >> shift);
}

// String keys are looked up by std::string_view (and anything that converts
// to it) without building a string.
struct StringViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
};
struct StringViewEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

template <class K>
struct DefaultHashing {
  using Hash = typename absl::flat_hash_set<K>::hasher;
  using Eq = typename absl::flat_hash_set<K>::key_equal;
};
template <>
struct DefaultHashing<std::string> {
  using Hash = StringViewHash;
  using Eq = StringViewEq;
};

// The shard table under ShardedMap and ShardedSet: `Table` per shard, each
// behind its own lock on its own cache line.
template <class Table, class Hash>
class ShardArray {
 public:
  struct alignas(kCacheLine) Shard {
    mutable std::shared_mutex mu;
    Table table;
  };

  explicit ShardArray(std::size_t shards)
      : count_(shards), shift_(shard_shift(count_)), shards_(new Shard[count_]) {}

  std::size_t count() const { return count_; }
  Shard& operator[](std::size_t i) { return shards_[i]; }
  const Shard& operator[](std::size_t i) const { return shards_[i]; }

  template <class Q>
  Shard& of(const Q& key) {
    return shards_[shard_of(static_cast<uint64_t>(Hash{}(key)), shift_)];
  }
  template <class Q>
  const Shard& of(const Q& key) const {
    return shards_[shard_of(static_cast<uint64_t>(Hash{}(key)), shift_)];
  }

  // The sum of the shard sizes, each read under its lock in turn: exact
  // only when no writer runs meanwhile.
  std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      std::shared_lock lock(shards_[i].mu);
      n += shards_[i].table.size();
    }
    return n;
  }

  void clear() {
    for (std::size_t i = 0; i < count_; ++i) {
      Table dropped;
      {
        std::unique_lock lock(shards_[i].mu);
        dropped.swap(shards_[i].table);
      }
      // Entries are destroyed outside the lock.
    }
  }

 private:
  std::size_t count_;
  unsigned shift_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace detail

template <class K, class V, class Hash = typename detail::DefaultHashing<K>::Hash,
          class Eq = typename detail::DefaultHashing<K>::Eq>
class ShardedMap {
  using Map = absl::flat_hash_map<K, V, Hash, Eq>;

 public:
  // `shards` is rounded up to a power of two, at most 65536.
  explicit ShardedMap(std::size_t shards = detail::default_shard_count())
      : shards_(shards) {}

  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  std::size_t shard_count() const { return shards_.count(); }

  // A copy of the value, if present.
  template <class Q = K>
  std::optional<V> get(const Q& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.table.find(key);
    if (it == s.table.end()) return std::nullopt;
    return it->second;
  }

  template <class Q = K>
  bool contains(const Q& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    return s.table.contains(key);
  }

  // Runs `f(const V&)` on the value in place under the shared lock and
  // returns its result by value; nullopt (or false, for void `f`) when absent.
  template <class Q, class F>
  auto read(const Q& key, F&& f) const {
    using R = std::invoke_result_t<F, const V&>;
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.table.find(key);
    if constexpr (std::is_void_v<R>) {
      if (it == s.table.end()) return false;
      f(std::as_const(it->second));
      return true;
    } else {
      if (it == s.table.end()) return std::optional<R>();
      return std::optional<R>(f(std::as_const(it->second)));
    }
  }

  // Inserts when the key is absent; true if it did.
  bool insert(K key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    return s.table.try_emplace(std::move(key), std::move(value)).second;
  }

  // Inserts or replaces; returns the value replaced, if any.
  std::optional<V> insert_or_assign(K key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.table.try_emplace(std::move(key), std::move(value));
    if (inserted) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);  // not moved from: try_emplace left it alone
    return old;
  }

  // A copy of the value under `key`, inserting `make()` first when absent.
  // A value another thread inserted first is kept and returned.
  template <class Make>
  V get_or_insert_with(K key, Make&& make) {
    {
      const Shard& s = shard(key);
      std::shared_lock lock(s.mu);
      auto it = s.table.find(key);
      if (it != s.table.end()) return it->second;
    }
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.table.find(key);
    if (it == s.table.end()) it = s.table.emplace(std::move(key), make()).first;
    return it->second;
  }

  // Under the exclusive lock: inserts `make()` when the key is absent, then
  // returns `f(V&)` on the value.
  template <class Make, class F>
  auto upsert(K key, Make&& make, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.table.find(key);
    if (it == s.table.end()) it = s.table.emplace(std::move(key), make()).first;
    return f(it->second);
  }

  // Under the exclusive lock: `f(std::optional<V>&)` sees the value (or
  // nullopt) and may change, set or reset it; afterwards the map holds the
  // key exactly when the optional holds a value. Returns f's result.
  template <class Q, class F>
  auto compute(const Q& key, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.table.find(key);
    std::optional<V> slot;
    if (it != s.table.end()) slot.emplace(std::move(it->second));
    struct Commit {
      Map& map;
      typename Map::iterator it;
      const Q& key;
      std::optional<V>& slot;
      ~Commit() {
        if (it != map.end()) {
          if (slot) it->second = std::move(*slot);
          else map.erase(it);
        } else if (slot) {
          map.emplace(K(key), std::move(*slot));
        }
      }
    } commit{s.table, it, key, slot};
    return f(slot);
  }

  // Removes the key; returns its value, if it was present.
  template <class Q = K>
  std::optional<V> remove(const Q& key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.table.find(key);
    if (it == s.table.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.table.erase(it);
    return out;
  }

  // Removes the key when `pred(const V&)` holds; returns the removed value.
  template <class Q, class P>
  std::optional<V> remove_if(const Q& key, P&& pred) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.table.find(key);
    if (it == s.table.end() || !pred(std::as_const(it->second))) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.table.erase(it);
    return out;
  }

  // Calls `f(const K&, const V&)` for every entry, one shard at a time
  // under its shared lock.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < shards_.count(); ++i) {
      const Shard& s = shards_[i];
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.table) f(k, v);
    }
  }

  // Keeps the entries for which `f(const K&, V&)` returns true, one shard
  // at a time under its exclusive lock.
  template <class F>
  void retain(F&& f) {
    for (std::size_t i = 0; i < shards_.count(); ++i) {
      Shard& s = shards_[i];
      std::unique_lock lock(s.mu);
      absl::erase_if(s.table, [&](auto& kv) { return !f(std::as_const(kv.first), kv.second); });
    }
  }

  std::size_t size() const { return shards_.size(); }

  bool empty() const { return size() == 0; }

  void clear() { shards_.clear(); }

 private:
  using Shards = detail::ShardArray<Map, Hash>;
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
