// The executor over an in-memory store: reads, dispatch, the cache protocol
// with the store's epoch, query ids, cancellation and concurrent use.
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "test_util.h"
#include "ulbrin/aggregate.h"
#include "ulbrin/executor.h"
#include "ulbrin/in_memory_store.h"
#include "ulbrin/join.h"

namespace zav::ulbrin {
namespace {

using namespace test;
using base::Duration;

// A store that writes down every read it serves.
class LoggingReader final : public ChainReader {
 public:
  explicit LoggingReader(std::shared_ptr<InMemoryStore> store) : store_(std::move(store)) {}

  std::optional<SeqNum> latest_seq(uint64_t origin) const override {
    log("latest " + std::to_string(origin));
    return store_->latest_seq(origin);
  }
  std::optional<std::vector<uint8_t>> read_one(uint64_t origin, SeqNum seq) const override {
    log("one " + std::to_string(origin) + " " + std::to_string(seq.value));
    return store_->read_one(origin, seq);
  }
  std::vector<ResultRow> read_range(uint64_t origin, SeqNum start, SeqNum end) const override {
    log("range " + std::to_string(origin) + " " + std::to_string(start.value) + " " + std::to_string(end.value));
    return store_->read_range(origin, start, end);
  }
  uint64_t epoch() const override { return store_->epoch(); }

  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(reads_, {});
  }

 private:
  void log(std::string s) const {
    std::lock_guard lock(mu_);
    reads_.push_back(std::move(s));
  }
  std::shared_ptr<InMemoryStore> store_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> reads_;
};

class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest()
      : store_(std::make_shared<InMemoryStore>()),
        reader_(std::make_shared<LoggingReader>(store_)),
        cache_(std::make_shared<LruResultCache>(LruResultCache::kDefaultMaxEntries, LruResultCache::kDefaultMaxBytes)),
        cached_(reader_, cache_),
        uncached_(reader_) {}

  void append(uint64_t origin, uint64_t seq, std::string_view payload) { store_->append(origin, SeqNum(seq), payload); }

  // The rows of a successful execution, or the error text.
  static base::Result<std::vector<ResultRow>, std::string> run(const LocalZuraQueryExecutor& ex, OperatorNode root,
                                                               ExecuteOptions options = {}) {
    auto h = ex.execute_with(plan(std::move(root)), options);
    if (!h) return base::fail(h.error().to_string());
    std::vector<ResultRow> rows;
    while (auto item = h->rows().next()) {
      if (!*item) return base::fail(item->error().to_string());
      rows.push_back(std::move(**item));
    }
    return rows;
  }
  static std::vector<uint64_t> seqs(const base::Result<std::vector<ResultRow>, std::string>& rows) {
    EXPECT_TRUE(rows) << (rows ? "" : rows.error());
    std::vector<uint64_t> out;
    if (rows) {
      for (const ResultRow& r : *rows) out.push_back(r.seq.value);
    }
    return out;
  }

  std::shared_ptr<InMemoryStore> store_;
  std::shared_ptr<LoggingReader> reader_;
  std::shared_ptr<LruResultCache> cache_;
  LocalZuraQueryExecutor cached_;
  LocalZuraQueryExecutor uncached_;
};

using Seqs = std::vector<uint64_t>;

TEST_F(ExecutorTest, Reads) {
  append(1, 9, "nine");
  append(1, 3, "three");
  append(1, 5, "five");
  EXPECT_EQ(seqs(run(uncached_, at(1, 4))), Seqs{});
  EXPECT_EQ(seqs(run(uncached_, at(2, 3))), Seqs{});
  EXPECT_EQ(*run(uncached_, at(1, 5)), std::vector<ResultRow>{row(1, 5, "five")});
  EXPECT_EQ(seqs(run(uncached_, between(1, 3, 9))), (Seqs{3, 5}));
  EXPECT_EQ(seqs(run(uncached_, between(1, 5, 5))), Seqs{});
  EXPECT_EQ(seqs(run(uncached_, between(1, 9, 3))), Seqs{});
  EXPECT_EQ(seqs(run(uncached_, between(1, 0, 10))), (Seqs{3, 5, 9}));
  EXPECT_EQ(seqs(run(uncached_, latest(2))), Seqs{});
  EXPECT_EQ(*run(uncached_, latest(1)), std::vector<ResultRow>{row(1, 9, "nine")});
  EXPECT_EQ(reader_->take().back(), "one 1 9");  // the tip, then its entry
}

TEST_F(ExecutorTest, NotYetImplementedFailsWhateverSitsAbove) {
  append(1, 1, "{}");
  const OperatorNode nyi = NotYetImplemented{"x", NodeBox(between(1, 0, 9))};
  const OperatorNode tree = join(between(1, 0, 9), AggregateCount{filter(nyi, field_eq("a", "b")), std::nullopt},
                                 JoinKeyMode::origin(), JoinKind::Inner, JoinStrategy::SortMerge);
  for (const auto* ex : {&cached_, &uncached_}) {
    auto r = run(*ex, tree);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "planner error: operator not yet implemented: x");
  }
  // The left input was read, the placeholder's own input never was.
  EXPECT_EQ(reader_->take(), (std::vector<std::string>{"range 1 0 9", "range 1 0 9"}));
  EXPECT_TRUE(cache_->is_empty());
}

TEST_F(ExecutorTest, InputsRunDepthFirstLeftBeforeRight) {
  append(1, 1, R"({"k":1})");
  append(2, 2, R"({"k":1})");
  auto r = run(uncached_, join(filter(between(1, 0, 5), field_eq("k", "1")), latest(2), JoinKeyMode::field("k"),
                               JoinKind::Inner, JoinStrategy::HashBroadcast));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(*decode_joined_row((*r)[0].payload), (JoinedRowPayload{row(1, 1, R"({"k":1})"), row(2, 2, R"({"k":1})")}));
  EXPECT_EQ(reader_->take(), (std::vector<std::string>{"range 1 0 5", "latest 2", "one 2 2"}));
}

TEST_F(ExecutorTest, RepeatedPlansAreServedFromTheCache) {
  append(1, 1, "a");
  append(1, 2, "b");
  const auto first = run(cached_, between(1, 0, 9));
  EXPECT_EQ(reader_->take().size(), 1u);
  EXPECT_EQ(run(cached_, between(1, 0, 9)), first);
  EXPECT_TRUE(reader_->take().empty());
  EXPECT_EQ(cache_->len(), 1u);

  EXPECT_EQ(run(cached_, between(1, 0, 9), ExecuteOptions{.bypass_cache = true}), first);
  EXPECT_EQ(reader_->take().size(), 1u);
  EXPECT_EQ(run(uncached_, between(1, 0, 9)), first);
  EXPECT_EQ(reader_->take().size(), 1u);

  // A plan differing only in a cost field is another entry.
  OperatorNode costed = between(1, 0, 9);
  costed.cost.bandwidth_bytes = 1;
  EXPECT_EQ(run(cached_, costed), first);
  EXPECT_EQ(reader_->take().size(), 1u);
  EXPECT_EQ(cache_->len(), 2u);
  EXPECT_EQ(cache_->total_bytes(), 2 * (2 * 40 + 2));
}

// An epoch that never moved would serve this stale; the store moves it on
// every append, so the next execution reads again, and the one after hits.
TEST_F(ExecutorTest, AppendsAreSeenThroughAPermanentEntry) {
  const ExecuteOptions forever{.bypass_cache = false, .cache_policy = CachePolicy::permanent()};
  append(1, 1, "a");
  EXPECT_EQ(seqs(run(cached_, between(1, 0, 9), forever)), Seqs{1});
  append(1, 2, "b");
  EXPECT_EQ(seqs(run(cached_, between(1, 0, 9), forever)), (Seqs{1, 2}));
  EXPECT_EQ(reader_->take().size(), 2u);
  EXPECT_EQ(seqs(run(cached_, between(1, 0, 9), forever)), (Seqs{1, 2}));
  EXPECT_TRUE(reader_->take().empty());
  // Rewriting an entry in place moves the epoch as well.
  append(1, 2, "c");
  EXPECT_EQ(text_of((*run(cached_, between(1, 0, 9), forever))[1].payload), "c");
}

TEST_F(ExecutorTest, FailuresAreNotCached) {
  append(1, 1, "a");
  const OperatorNode bad = Window{between(1, 0, 9), WindowSpec{0}};
  EXPECT_EQ(run(cached_, bad).error(), "planner error: Window size must be >= 1");
  EXPECT_EQ(run(cached_, bad).error(), "planner error: Window size must be >= 1");
  EXPECT_EQ(reader_->take().size(), 2u);
  EXPECT_TRUE(cache_->is_empty());
}

TEST_F(ExecutorTest, TheFirstExecutionsPolicyHoldsForItsEntry) {
  base::ManualClock clock;
  base::ClockOverride use(clock);
  append(1, 1, "a");
  const ExecuteOptions brief{.bypass_cache = false, .cache_policy = CachePolicy::time_bound(Duration::from_secs(1))};
  const ExecuteOptions forever{.bypass_cache = false, .cache_policy = CachePolicy::permanent()};
  ASSERT_TRUE(run(cached_, at(1, 1), brief));
  ASSERT_TRUE(run(cached_, at(1, 1), forever));
  EXPECT_EQ(reader_->take().size(), 1u);
  clock.advance(Duration::from_secs(1));
  ASSERT_TRUE(run(cached_, at(1, 1), forever));
  EXPECT_EQ(reader_->take().size(), 1u);
  clock.advance(Duration::from_secs(3600));
  ASSERT_TRUE(run(cached_, at(1, 1), brief));
  EXPECT_TRUE(reader_->take().empty());
}

TEST_F(ExecutorTest, QueryIds) {
  append(1, 1, "a");
  const OperatorNode bad = NotYetImplemented{"x", std::nullopt};
  EXPECT_EQ(uncached_.execute_with(plan(at(1, 1)))->query_id(), 1u);
  EXPECT_FALSE(uncached_.execute_with(plan(bad)));  // takes 2 before failing
  EXPECT_EQ(uncached_.execute_with(plan(at(1, 1)))->query_id(), 3u);

  EXPECT_EQ(cached_.execute_with(plan(at(1, 1)))->query_id(), 1u);  // a miss
  EXPECT_FALSE(cached_.execute_with(plan(bad)));                      // takes none
  EXPECT_EQ(cached_.execute_with(plan(at(1, 1)))->query_id(), 2u);  // a hit
}

TEST_F(ExecutorTest, CancellingAHandle) {
  for (uint64_t s = 0; s < 4; ++s) append(1, s, "x");
  auto h = cached_.execute_with(plan(between(1, 0, 4)));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->rows().size_hint(), (std::pair<size_t, size_t>{4, 4}));
  ASSERT_TRUE(*h->rows().next());
  h->cancel();
  int cancelled = 0;
  while (auto item = h->rows().next()) {
    ASSERT_FALSE(*item);
    EXPECT_EQ(item->error().kind(), ZuraErrorKind::QueryCancelled);
    ++cancelled;
  }
  EXPECT_EQ(cancelled, 3);
  // The cached copy is untouched.
  EXPECT_EQ(seqs(run(cached_, between(1, 0, 4))), (Seqs{0, 1, 2, 3}));
}

// Executions on several threads share the cache while a writer appends to
// the chain in order. Every result is a prefix of the chain, and one
// thread's results never shrink: an entry is filed under an epoch read
// before its rows.
TEST_F(ExecutorTest, ConcurrentExecutionsSeeGrowingPrefixes) {
  constexpr uint64_t kAppends = 300;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t s = 0; s < kAppends; ++s) append(7, s, "{\"n\":" + std::to_string(s) + "}");
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> faults{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      size_t last = 0;
      for (int i = 0; i < 400; ++i) {
        const ExecuteOptions opts{.bypass_cache = (i + t) % 5 == 0, .cache_policy = CachePolicy::permanent()};
        auto rows = run(cached_, between(7, 0, kAppends), opts);
        if (!rows) {
          ++faults;
          continue;
        }
        for (size_t k = 0; k < rows->size(); ++k) {
          if ((*rows)[k].seq.value != k) ++faults;
        }
        if (rows->size() < last) ++faults;
        last = rows->size();
        if (done && last == kAppends && i > 50) break;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(seqs(run(cached_, AggregateCount{between(7, 0, kAppends), std::nullopt})).size(), 1u);
}

}  // namespace
}  // namespace zav::ulbrin
