// Fold: a replicated soft-state table of one kind, filled from envelopes
// (decoded and verified by the dispatch, or built by this node), applied by
// generation or by the kind's merge rule, indexed by the kind's index and
// swept by an expiry task.
//
// Invariants (under the state write lock):
// - every key of `entries` is in the `by_publisher` set of its entry's
//   `node_id` and in no other; no set in `by_publisher` is empty;
// - the index has seen `on_insert` for exactly the live entries' payloads.
// Locks: `state` before `index`, for reading and writing, released in the
// opposite order; never the locks of two folds at once.
//
// Safe for concurrent use. Create with `Fold<K>::create`; the fold owns its
// expiry task, which holds only a weak reference to the fold's parts.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "base/cache_padded.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "zura/fold/audit.h"
#include "zura/fold/detail/change_counter.h"
#include "zura/fold/detail/expiry_task.h"
#include "zura/fold/fold_error.h"
#include "zura/fold/fx_hash.h"
#include "zura/fold/wire.h"

namespace zav::zura {

inline constexpr base::Duration kFoldSweepPeriod = base::Duration(0, 500'000'000);
inline constexpr size_t kExpiryBatch = 1024;

template <class P>
struct FoldEntry {
  P payload;
  base::MonoTime inserted_at{};
  base::MonoTime deadline{};
  uint64_t node_id = 0;
  uint64_t generation = 0;
};

// What the kind's merge rule decides for a candidate.
enum class MergeDecision : uint8_t { Insert = 0, Replace = 1, Keep = 2 };

// Kinds without a secondary index.
struct EmptyIndex {
  template <class Key, class Entry>
  void on_insert(const Key&, const Entry&) {}
  template <class Key, class Entry>
  void on_remove(const Key&, const Entry&) {}
  template <class Entry>
  static bool index_payload_equivalent(const Entry&, const Entry&) {
    return true;
  }
};

template <class K>
struct FoldState {
  using Key = typename K::Key;
  using Entry = FoldEntry<typename K::Payload>;
  absl::flat_hash_map<Key, Entry> entries;
  absl::flat_hash_map<uint64_t, absl::flat_hash_set<Key, FxU64Hasher>> by_publisher;
};

// Counter numbers in the statistics record.
enum FoldCounter : size_t {
  kLive = 0,
  kInserted,
  kReplaced,
  kUnchanged,
  kExpired,
  kRemoved,
  kQueries,
  kSpare7,
  kSpare8,
  kFoldCounterCount,
};

struct FoldCounters {
  std::array<base::CachePadded<std::atomic<uint64_t>>, kFoldCounterCount> c{};
  void add(size_t i, uint64_t n = 1) { c[i]->fetch_add(n, std::memory_order_relaxed); }
  void sub(size_t i, uint64_t n = 1) { c[i]->fetch_sub(n, std::memory_order_relaxed); }
  [[nodiscard]] uint64_t get(size_t i) const { return c[i]->load(std::memory_order_relaxed); }
};

namespace detail {

template <class K>
struct FoldParts {
  mutable std::shared_mutex state_mu;
  FoldState<K> state;
  mutable std::shared_mutex index_mu;
  typename K::Index index = K::build_index();
  FoldCounters stats;
  mutable std::shared_mutex audit_mu;
  std::shared_ptr<AuditSink> audit;
  ChangeCounter changes;
};

// Removes one entry and its publisher-set membership; the caller holds both
// write locks and updates the index and counters.
template <class K>
void unlink_publisher(FoldState<K>& s, uint64_t node_id, const typename K::Key& key) {
  auto it = s.by_publisher.find(node_id);
  if (it == s.by_publisher.end()) return;
  it->second.erase(key);
  if (it->second.empty()) s.by_publisher.erase(it);
}

}  // namespace detail

template <class K>
class Fold {
 public:
  using Kind = K;
  using Key = typename K::Key;
  using Payload = typename K::Payload;
  using Entry = FoldEntry<Payload>;
  using Envelope = SignedAnnouncement<Payload>;
  using State = FoldState<K>;
  using Index = typename K::Index;

  // Read access to the table, and to the index after it.
  class StateRead {
   public:
    const State& state() const { return parts_->state; }
    const State* operator->() const { return &parts_->state; }

   private:
    friend class Fold;
    explicit StateRead(const detail::FoldParts<K>* p) : parts_(p), lk_(p->state_mu) {}
    const detail::FoldParts<K>* parts_;
    std::shared_lock<std::shared_mutex> lk_;
  };
  class BothRead {
   public:
    const State& state() const { return parts_->state; }
    const Index& index() const { return parts_->index; }

   private:
    friend class Fold;
    explicit BothRead(const detail::FoldParts<K>* p) : parts_(p), state_lk_(p->state_mu), index_lk_(p->index_mu) {}
    const detail::FoldParts<K>* parts_;
    std::shared_lock<std::shared_mutex> state_lk_;  // released after index_lk_
    std::shared_lock<std::shared_mutex> index_lk_;
  };
  // Write access to the table alone, for changes the index does not see.
  class StateWrite {
   public:
    State& state() const { return parts_->state; }

   private:
    friend class Fold;
    explicit StateWrite(detail::FoldParts<K>* p) : parts_(p), lk_(p->state_mu) {}
    detail::FoldParts<K>* parts_;
    std::unique_lock<std::shared_mutex> lk_;
  };

  // A fold with its expiry task on `runtime`, sweeping every `period`
  // (non-zero). Without a runtime the task could never run, so one is
  // required.
  [[nodiscard]] static std::shared_ptr<Fold> create(const std::shared_ptr<rt::Runtime>& runtime,
                                                    base::Duration period = kFoldSweepPeriod) {
    auto fold = std::shared_ptr<Fold>(new Fold());
    std::weak_ptr<detail::FoldParts<K>> weak = fold->parts_;
    fold->expiry_ = detail::start_expiry_task(runtime, period, [weak]() -> bool {
      auto parts = weak.lock();
      if (!parts) return false;
      sweep_parts(*parts, base::mono_now());
      return true;
    });
    return fold;
  }

  ~Fold() { expiry_.reset(); }  // aborts the task before the parts go
  Fold(const Fold&) = delete;
  Fold& operator=(const Fold&) = delete;

  [[nodiscard]] base::Result<ApplyOutcome, FoldError> apply(Envelope env) {
    auto& p = *parts_;
    if (env.generation == 0) {
      p.stats.add(kUnchanged);
      return base::fail(FoldError{FoldErrorKind::InvalidGeneration, env.node_id});
    }
    const Key key = K::key_of(env);
    std::unique_lock state_lk(p.state_mu);
    std::unique_lock index_lk(p.index_mu);
    auto& s = p.state;
    auto it = s.entries.find(key);
    const MergeDecision d = K::merge(it == s.entries.end() ? nullptr : &it->second, env);
    if (d == MergeDecision::Keep) {
      p.stats.add(kUnchanged);
      return ApplyOutcome::Unchanged;
    }
    if (it == s.entries.end()) {
      Entry e = build_entry(std::move(env));
      p.index.on_insert(key, e);
      s.by_publisher[e.node_id].insert(key);
      s.entries.emplace(key, std::move(e));
      p.stats.add(kInserted);
      p.stats.add(kLive);
      p.changes.bump();
      return ApplyOutcome::Inserted;
    }
    Entry old = std::move(it->second);
    s.entries.erase(it);
    detail::unlink_publisher<K>(s, old.node_id, key);
    Entry e = build_entry(std::move(env));
    if (!Index::index_payload_equivalent(old, e)) {
      p.index.on_remove(key, old);
      p.index.on_insert(key, e);
    }
    s.by_publisher[e.node_id].insert(key);
    s.entries.emplace(key, std::move(e));
    p.stats.add(kReplaced);
    p.changes.bump();
    return ApplyOutcome::Replaced;
  }

  // Removes every entry of `node_id`; returns how many.
  size_t remove_publisher(uint64_t node_id) {
    auto& p = *parts_;
    std::unique_lock state_lk(p.state_mu);
    std::unique_lock index_lk(p.index_mu);
    auto& s = p.state;
    auto node = s.by_publisher.extract(node_id);
    if (node.empty()) return 0;
    size_t n = 0;
    for (const Key& key : node.mapped()) {
      auto it = s.entries.find(key);
      if (it == s.entries.end()) continue;
      p.index.on_remove(key, it->second);
      s.entries.erase(it);
      p.stats.add(kRemoved);
      p.stats.sub(kLive);
      ++n;
    }
    if (n > 0) p.changes.bump();
    return n;
  }

  // One expiry sweep at `now`, as the expiry task runs it; returns how
  // many entries it removed.
  size_t sweep_once(base::MonoTime now) { return sweep_parts(*parts_, now); }

  // Runs the kind's query under both read locks.
  [[nodiscard]] typename K::QueryResult query(const typename K::Query& q) const {
    parts_->stats.add(kQueries);
    BothRead r(parts_.get());
    return K::query(r.state().entries, r.index(), q);
  }

  [[nodiscard]] StateRead read_state() const { return StateRead(parts_.get()); }
  [[nodiscard]] BothRead read_both() const { return BothRead(parts_.get()); }
  [[nodiscard]] StateWrite write_state() { return StateWrite(parts_.get()); }

  void signal_changed() { parts_->changes.bump(); }
  [[nodiscard]] uint64_t change_counter() const { return parts_->changes.get(); }
  // `changes().subscribe()` gives a receiver (include rt/watch.h).
  [[nodiscard]] const detail::ChangeCounter& changes() const { return parts_->changes; }

  void emit_audit(const std::optional<AuditEvent>& event) const {
    if (!event) return;
    std::shared_lock lk(parts_->audit_mu);
    if (parts_->audit) parts_->audit->record(*event);
  }
  void set_audit_sink(std::shared_ptr<AuditSink> sink) {
    std::unique_lock lk(parts_->audit_mu);
    parts_->audit = std::move(sink);
  }
  [[nodiscard]] bool has_audit_sink() const {
    std::shared_lock lk(parts_->audit_mu);
    return parts_->audit != nullptr;
  }

  [[nodiscard]] FoldCounters& stats() const { return parts_->stats; }
  void count_query() const { parts_->stats.add(kQueries); }

  [[nodiscard]] static Entry build_entry(Envelope env) {
    Entry e;
    e.inserted_at = base::mono_now();
    const uint64_t ttl = env.ttl_secs.value_or(K::kDefaultTtlSecs);
    const int64_t ttl_ns = static_cast<int64_t>(ttl) * 1'000'000'000;
    const int64_t at = e.inserted_at.time_since_epoch().count();
    e.deadline = at > INT64_MAX - ttl_ns ? e.inserted_at : e.inserted_at + base::MonoTime::duration(ttl_ns);
    e.node_id = env.node_id;
    e.generation = env.generation;
    e.payload = std::move(env.payload);
    return e;
  }

 private:
  Fold() : parts_(std::make_shared<detail::FoldParts<K>>()) {}

  static size_t sweep_parts(detail::FoldParts<K>& p, base::MonoTime now) {
    size_t removed = 0;
    std::vector<Key> batch;
    batch.reserve(kExpiryBatch);
    for (;;) {
      batch.clear();
      {
        std::shared_lock lk(p.state_mu);
        for (const auto& [key, e] : p.state.entries) {
          if (e.deadline > now) continue;
          batch.push_back(key);
          if (batch.size() == kExpiryBatch) break;
        }
      }
      if (batch.empty()) break;
      std::unique_lock state_lk(p.state_mu);
      std::unique_lock index_lk(p.index_mu);
      for (const Key& key : batch) {
        auto it = p.state.entries.find(key);
        if (it == p.state.entries.end() || it->second.deadline > now) continue;
        Entry e = std::move(it->second);
        p.state.entries.erase(it);
        detail::unlink_publisher<K>(p.state, e.node_id, key);
        p.index.on_remove(key, e);
        p.stats.add(kExpired);
        p.stats.sub(kLive);
        ++removed;
      }
    }
    if (removed > 0) p.changes.bump();
    return removed;
  }

  std::shared_ptr<detail::FoldParts<K>> parts_;
  std::unique_ptr<detail::ExpiryHandle> expiry_;
};

}  // namespace zav::zura
