// The result cache (with a stepped clock) and the texts of query errors.
#include <list>
#include <random>

#include "base/clock.h"
#include "test_util.h"
#include "ulbrin/error.h"
#include "ulbrin/result_cache.h"

namespace zav::ulbrin {
namespace {

using namespace test;
using base::Duration;

class CacheTest : public ::testing::Test {
 protected:
  CacheTest() : override_(clock_) {}

  // An entry of `size` bytes whose one row carries `tag` as its seq.
  CachedResult entry(uint64_t tag, CachePolicy policy = CachePolicy::permanent(), uint64_t size = 1) {
    return CachedResult{{row(1, tag)}, base::mono_now(), policy, size};
  }
  // The tag of the entry under `k`, or -1 on a miss.
  static int64_t tag_of(LruResultCache& c, uint64_t k) {
    auto v = c.get(key(k));
    return v ? static_cast<int64_t>(v->rows.at(0).seq.value) : -1;
  }
  static CacheKey key(uint64_t k) { return {k, 0}; }
  void advance(Duration d) { clock_.advance(d); }

  base::ManualClock clock_{std::chrono::nanoseconds(0), base::MonoTime(std::chrono::hours(1))};

 private:
  base::ClockOverride override_;
};

TEST_F(CacheTest, MissesChangeNothing) {
  LruResultCache c(4, 100);
  EXPECT_EQ(tag_of(c, 1), -1);
  EXPECT_TRUE(c.is_empty());
  c.insert(key(1), entry(7));
  EXPECT_EQ(tag_of(c, 2), -1);
  EXPECT_EQ(c.get(CacheKey{1, 1}), std::nullopt);  // the epoch is half of the key
  EXPECT_EQ(c.len(), 1u);
  EXPECT_EQ(tag_of(c, 1), 7);
}

TEST_F(CacheTest, TimeToLive) {
  LruResultCache c(4, 100);
  c.insert(key(0), entry(1, CachePolicy::time_bound(Duration::zero())));
  EXPECT_EQ(c.len(), 1u);
  EXPECT_EQ(tag_of(c, 0), -1);  // never served
  EXPECT_EQ(c.len(), 0u);

  c.insert(key(5), entry(2, CachePolicy::time_bound(Duration::from_secs(5))));
  c.insert(key(9), entry(3, CachePolicy::permanent()));
  advance(Duration::from_millis(4999));
  EXPECT_EQ(tag_of(c, 5), 2);
  advance(Duration::from_millis(1));
  EXPECT_EQ(c.len(), 2u);  // expiry is lazy
  EXPECT_EQ(tag_of(c, 5), -1);
  EXPECT_EQ(c.len(), 1u);
  advance(Duration::from_secs(1'000'000));
  EXPECT_EQ(tag_of(c, 9), 3);

  // Just under and at the limit, to the nanosecond.
  c.insert(key(6), entry(4, CachePolicy::time_bound(Duration(2, 500))));
  advance(Duration(2, 499));
  EXPECT_EQ(tag_of(c, 6), 4);
  advance(Duration(0, 1));
  EXPECT_EQ(tag_of(c, 6), -1);
}

TEST_F(CacheTest, LeastRecentlyUsedGoesFirst) {
  LruResultCache c(2, 100);
  c.insert(key(1), entry(1));
  c.insert(key(2), entry(2));
  EXPECT_EQ(tag_of(c, 1), 1);
  c.insert(key(3), entry(3));
  EXPECT_EQ(tag_of(c, 2), -1);
  EXPECT_EQ(tag_of(c, 1), 1);
  EXPECT_EQ(tag_of(c, 3), 3);

  LruResultCache none(0, 100);
  none.insert(key(1), entry(1));
  EXPECT_EQ(none.len(), 0u);
  EXPECT_EQ(tag_of(none, 1), -1);
}

TEST_F(CacheTest, ByteBudget) {
  LruResultCache c(10, 100);
  c.insert(key(1), entry(1, CachePolicy::permanent(), 40));
  c.insert(key(2), entry(2, CachePolicy::permanent(), 40));
  // Too large for the whole budget: dropped, even over an existing key.
  c.insert(key(1), entry(9, CachePolicy::permanent(), 101));
  EXPECT_EQ(tag_of(c, 1), 1);
  EXPECT_EQ(c.total_bytes(), 80u);
  // Over the budget with the others: the least recent goes.
  c.insert(key(3), entry(3, CachePolicy::permanent(), 40));
  EXPECT_EQ(tag_of(c, 2), -1);
  EXPECT_EQ(c.total_bytes(), 80u);
  // Exactly the budget: stored, and every older entry that costs anything goes.
  c.insert(key(4), entry(4, CachePolicy::permanent(), 0));
  c.insert(key(5), entry(5, CachePolicy::permanent(), 100));
  EXPECT_EQ(tag_of(c, 5), 5);
  EXPECT_EQ(tag_of(c, 4), 4);
  EXPECT_EQ(tag_of(c, 1), -1);
  EXPECT_EQ(tag_of(c, 3), -1);
  EXPECT_EQ(c.len(), 2u);
  EXPECT_EQ(c.total_bytes(), 100u);
}

TEST_F(CacheTest, ReinsertReplacesAndRefreshes) {
  LruResultCache c(2, 100);
  c.insert(key(1), entry(1, CachePolicy::time_bound(Duration::from_secs(1)), 10));
  c.insert(key(2), entry(2, CachePolicy::permanent(), 10));
  advance(Duration::from_millis(900));
  c.insert(key(1), entry(11, CachePolicy::time_bound(Duration::from_secs(1)), 30));
  EXPECT_EQ(c.len(), 2u);
  EXPECT_EQ(c.total_bytes(), 40u);
  advance(Duration::from_millis(900));
  EXPECT_EQ(tag_of(c, 1), 11);  // inserted_at was reset
  c.insert(key(1), entry(12, CachePolicy::permanent(), 30));
  advance(Duration::from_secs(10));
  EXPECT_EQ(tag_of(c, 1), 12);  // and the policy replaced
  c.insert(key(3), entry(3));   // 2 is now the least recent
  EXPECT_EQ(tag_of(c, 2), -1);
  EXPECT_EQ(tag_of(c, 1), 12);

  c.invalidate_all();
  EXPECT_TRUE(c.is_empty());
  EXPECT_EQ(c.total_bytes(), 0u);
  EXPECT_EQ(tag_of(c, 1), -1);
  EXPECT_EQ(tag_of(c, 3), -1);
  c.insert(key(4), entry(4));
  EXPECT_EQ(tag_of(c, 4), 4);
}

// Random operations against a plain list kept in recency order.
TEST_F(CacheTest, MatchesAReferenceModel) {
  struct Ref {
    uint64_t key, tag, size;
    base::MonoTime at;
    std::optional<Duration> ttl;
  };
  std::mt19937_64 rng(test_seed());
  for (int round = 0; round < 20; ++round) {
    const uint64_t max_entries = rng() % 6, max_bytes = rng() % 200;
    LruResultCache c(max_entries, max_bytes);
    std::list<Ref> model;  // most recent first
    auto find = [&](uint64_t k) {
      return std::find_if(model.begin(), model.end(), [&](const Ref& r) { return r.key == k; });
    };
    for (int op = 0; op < 400; ++op) {
      const uint64_t k = rng() % 8;
      switch (rng() % 4) {
        case 0:
        case 1: {
          const uint64_t size = rng() % 90, tag = rng() % 1000;
          std::optional<Duration> ttl;
          if (rng() % 2) ttl = Duration::from_millis(rng() % 50);
          c.insert(key(k), entry(tag, ttl ? CachePolicy::time_bound(*ttl) : CachePolicy::permanent(), size));
          if (size > max_bytes) break;
          if (auto it = find(k); it != model.end()) model.erase(it);
          model.push_front({k, tag, size, base::mono_now(), ttl});
          uint64_t total = 0;
          for (const Ref& r : model) total += r.size;
          while (!model.empty() && (model.size() > max_entries || total > max_bytes)) {
            total -= model.back().size;
            model.pop_back();
          }
          break;
        }
        case 2: {
          int64_t want = -1;
          if (auto it = find(k); it != model.end()) {
            const auto age = base::mono_now() - it->at;
            if (it->ttl && age >= std::chrono::nanoseconds(it->ttl->as_nanos_saturating())) {
              model.erase(it);
            } else {
              want = static_cast<int64_t>(it->tag);
              model.splice(model.begin(), model, it);
            }
          }
          ASSERT_EQ(tag_of(c, k), want) << "round " << round << " op " << op;
          break;
        }
        default: advance(Duration::from_millis(rng() % 20)); break;
      }
      ASSERT_EQ(c.len(), model.size()) << "round " << round << " op " << op;
    }
  }
}

TEST(ZuraError, Texts) {
  using E = ZuraError;
  struct Case {
    ZuraError error;
    std::string text;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {E::HistoricalRangeUnavailable{31, {SeqNum(5), SeqNum(9)}, {{SeqNum(0), SeqNum(3)}, {SeqNum(7), SeqNum(9)}}},
       "no holder for chain 0x1f seq range SeqNum(5)..SeqNum(9) (available: [SeqNum(0)..SeqNum(3), "
       "SeqNum(7)..SeqNum(9)])",
       "historical_range_unavailable"},
      {E::HistoricalRangeUnavailable{0, {SeqNum(1), SeqNum(2)}, {}},
       "no holder for chain 0x0 seq range SeqNum(1)..SeqNum(2) (available: [])", "historical_range_unavailable"},
      {E::LineageMaxDepthExceeded{255, 8}, "lineage walk for 0xff exceeded max_depth=8", "lineage_max_depth_exceeded"},
      {E::LineageCycleDetected{16, {1, 2, 3}}, "lineage cycle detected starting at 0x10; cycle length=3",
       "lineage_cycle_detected"},
      {E::JoinMemoryExceeded{268435456, "broadcast-hash"},
       "join memory exceeded threshold=268435456 bytes for broadcast-hash", "join_memory_exceeded"},
      {E::QueryBudgetExceeded{BudgetMetric::MaxBytesScanned, 11, 10},
       "query budget exceeded (MaxBytesScanned): used=11 limit=10", "query_budget_exceeded"},
      {E::QueryBudgetExceeded{BudgetMetric::MaxDuration, 1, 0}, "query budget exceeded (MaxDuration): used=1 limit=0",
       "query_budget_exceeded"},
      {E::PartialResult{{row(1, 1), row(1, 2)}, "deadline", "not shown"}, "partial result: deadline (2 rows)",
       "partial_result"},
      {E::planner("x"), "planner error: x", "planner_error"},
      {E::ExecutorError{0, "boom"}, "executor error on node 0x0: boom", "executor_error"},
      {E::ExecutorError{0xabc, "d"}, "executor error on node 0xabc: d", "executor_error"},
      {E::NoCapableHolder{2, "gpu"}, "no node holds chain 0x2 matching the requirement: gpu", "no_capable_holder"},
      {E::AmbiguousDiscovery{{4, 5}, "p"}, "discovered predicate is ambiguous (2 origins match): p",
       "ambiguous_discovery"},
      {E::cancelled(), "query cancelled", "query_cancelled"},
      {E::Unauthorized{}, "caller is not authorized to read one of the chains in this query", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.binding_kind(), c.kind) << c.text;
  }
  EXPECT_EQ(E(E::Unauthorized{}).kind(), ZuraErrorKind::Unauthorized);
}

}  // namespace
}  // namespace zav::ulbrin
