// The result cache: finished rows under a fingerprint of the plan and the
// reader's epoch, bounded by an entry count and a byte budget, least
// recently used out first, expiring lazily by each entry's policy.
//
// `LruResultCache` is safe for concurrent use: one mutex guards everything
// and is held for the whole of each operation, the row copy of `get`
// included; no caller code runs under it. Ages are read from the process
// monotonic clock (base/clock.h), which tests may replace.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "ulbrin/result_row.h"

namespace zav::ulbrin {

struct CacheKey {
  uint64_t plan_hash = 0;
  uint64_t epoch = 0;

  friend bool operator==(const CacheKey&, const CacheKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const CacheKey& k) {
    return H::combine(std::move(h), k.plan_hash, k.epoch);
  }
};

// How long an entry may be served: forever (until evicted) or for a time.
class CachePolicy {
 public:
  [[nodiscard]] static CachePolicy permanent() { return CachePolicy(std::nullopt); }
  [[nodiscard]] static CachePolicy time_bound(base::Duration ttl) { return CachePolicy(ttl); }

  [[nodiscard]] bool is_permanent() const noexcept { return !ttl_; }
  // None for Permanent.
  [[nodiscard]] const std::optional<base::Duration>& ttl() const noexcept { return ttl_; }
  friend bool operator==(const CachePolicy&, const CachePolicy&) = default;

 private:
  explicit CachePolicy(std::optional<base::Duration> ttl) : ttl_(ttl) {}
  std::optional<base::Duration> ttl_;
};

struct CachedResult {
  std::vector<ResultRow> rows;
  base::MonoTime inserted_at{};
  CachePolicy policy = CachePolicy::permanent();
  // What the entry is charged against the byte budget: the executor counts
  // each row's payload length plus 40.
  uint64_t size_bytes = 0;
};

class ResultCache {
 public:
  virtual ~ResultCache() = default;

  // A copy of the live, unexpired entry, which becomes the most recently
  // used; an expired one is removed and reported absent.
  [[nodiscard]] virtual std::optional<CachedResult> get(const CacheKey& key) = 0;
  // Stores (or replaces) the entry, then evicts as needed; a value larger
  // than the whole byte budget is dropped and changes nothing.
  virtual void insert(const CacheKey& key, CachedResult value) = 0;
  virtual void invalidate_all() = 0;
  // Live entries, expired ones not yet looked up included.
  [[nodiscard]] virtual uint64_t len() const = 0;
  [[nodiscard]] bool is_empty() const { return len() == 0; }
};

class LruResultCache final : public ResultCache {
 public:
  // The sizes the query runners use.
  static constexpr uint64_t kDefaultMaxEntries = 1024;
  static constexpr uint64_t kDefaultMaxBytes = 268435456;

  LruResultCache(uint64_t max_entries, uint64_t max_bytes);
  ~LruResultCache() override;
  LruResultCache(const LruResultCache&) = delete;
  LruResultCache& operator=(const LruResultCache&) = delete;

  [[nodiscard]] std::optional<CachedResult> get(const CacheKey& key) override;
  void insert(const CacheKey& key, CachedResult value) override;
  void invalidate_all() override;
  [[nodiscard]] uint64_t len() const override;
  // The sum of the live entries' sizes.
  [[nodiscard]] uint64_t total_bytes() const;

 private:
  struct Inner;
  std::unique_ptr<Inner> inner_;
};

}  // namespace zav::ulbrin
