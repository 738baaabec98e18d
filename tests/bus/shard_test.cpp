#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "base/xxh3.h"
#include "bus/shard/shard_manager.h"

namespace zav::bus {
namespace {

base::Bytes payload(int i) { return base::Bytes(std::to_string(i)); }

// Pushes `n` numbered events into shard 0 of `m`, returning how many went in.
int fill(ShardManager& m, int from, int n) {
  int ok = 0;
  auto g = m.table().shards()[0]->lock();
  for (int i = from; i < from + n; ++i) {
    auto p = payload(i);
    if (m.push_with_backpressure(*g, 0, p)) ++ok;
  }
  return ok;
}

TEST(Ring, HoldsCapacityMinusOneAndModesDecideTheNext) {
  struct Row {
    BackpressureMode mode;
    std::optional<IngestionErrorKind> refusal;  // of the 1024th push
  };
  const Row rows[] = {{BackpressureMode::drop_newest(), IngestionErrorKind::Backpressure},
                      {BackpressureMode::fail_producer(), IngestionErrorKind::Backpressure},
                      {BackpressureMode::sample(3), IngestionErrorKind::Sampled},
                      {BackpressureMode::drop_oldest(), std::nullopt}};
  for (const auto& row : rows) {
    ShardManager m(1, 1024, row.mode);
    EXPECT_EQ(fill(m, 1, 1023), 1023);
    base::Bytes p = payload(1024);
    auto g = m.table().shards()[0]->lock();
    auto r = m.push_with_backpressure(*g, 0, p);
    auto& counters = *g->counters();
    if (row.refusal) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *row.refusal);
      EXPECT_FALSE(p.empty()) << "a refused payload stays with the caller";
      EXPECT_EQ(counters.events_ingested.load(), 1023u);
      EXPECT_EQ(counters.events_dropped.load(), 1u);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(counters.events_ingested.load(), 1024u);
      EXPECT_EQ(counters.events_dropped.load(), 1u) << "the eviction";
      std::vector<InternalEvent> out;
      EXPECT_EQ(g->pop_batch_into(out, 2000), 1023u);
      EXPECT_EQ(out.front().raw.as_string_view(), "2");
      EXPECT_EQ(out.back().raw.as_string_view(), "1024");
    }
  }
}

TEST(Ring, TimestampsRiseStrictlyAndSpentOnesAreNotReused) {
  ShardManager m(1, 1024, BackpressureMode::drop_newest());
  auto g = m.table().shards()[0]->lock();
  uint64_t last = 0;
  for (int i = 0; i < 1023; ++i) {
    auto p = payload(i);
    auto r = m.push_with_backpressure(*g, 0, p);
    ASSERT_TRUE(r);
    EXPECT_GT(r->timestamp, last);
    EXPECT_GE(r->timestamp, 1u);
    last = r->timestamp;
  }
  auto p = payload(0);
  EXPECT_FALSE(m.push_with_backpressure(*g, 0, p));  // spends a timestamp
  std::vector<InternalEvent> out;
  g->pop_batch_into(out, 1);
  auto r = m.push_with_backpressure(*g, 0, p);
  ASSERT_TRUE(r);
  EXPECT_GE(r->timestamp, last + 2);
}

TEST(Ring, PopTakesOldestFirstAndNothingFromEmpty) {
  ShardManager m(1, 1024, BackpressureMode::drop_newest());
  fill(m, 0, 10);
  auto g = m.table().shards()[0]->lock();
  std::vector<InternalEvent> out;
  EXPECT_EQ(g->pop_batch_into(out, 1000), 10u);
  EXPECT_EQ(out[3].raw.as_string_view(), "3");
  EXPECT_TRUE(g->ring().empty());
  EXPECT_EQ(g->pop_batch_into(out, 1000), 0u);
  EXPECT_EQ(out.size(), 10u);
}

TEST(Ring, ReleasesHeldEventsWhenDestroyed) {
  std::weak_ptr<int> probe;
  {
    RingBuffer<std::shared_ptr<int>> ring(4);
    auto p = std::make_shared<int>(1);
    probe = p;
    ring.push(std::move(p));
    ring.push(std::make_shared<int>(2));
    ring.drop_front();
    EXPECT_EQ(ring.len(), 1u);
    EXPECT_TRUE(probe.expired());
    auto q = std::make_shared<int>(3);
    probe = q;
    ring.push(std::move(q));
  }
  EXPECT_TRUE(probe.expired());
}

TEST(ShardChoice, HighBitsOfTheProduct) {
  ShardManager one(1, 1024, BackpressureMode::drop_oldest());
  ShardManager eight(8, 1024, BackpressureMode::drop_oldest());
  EXPECT_EQ(one.select_shard_by_hash(UINT64_MAX), 0);
  EXPECT_EQ(eight.select_shard_by_hash(0), 0);
  EXPECT_EQ(eight.select_shard_by_hash(UINT64_MAX), 7);
  EXPECT_EQ(eight.select_shard_by_hash(uint64_t{1} << 63), 4);
  EXPECT_EQ(shard_for_hash(UINT64_MAX, 65535), 65534u);
  EXPECT_EQ(shard_for_hash(0, 65535), 0u);
  // The empty payload's hash is fixed, so its shard is too.
  EXPECT_EQ(base::xxh3_64(std::string_view()), 0x2D06800538D394C2u);
  EXPECT_EQ(eight.select_shard_by_hash(0x2D06800538D394C2u), 1);
  std::vector<uint16_t> ids = eight.shard_ids();
  EXPECT_EQ(ids, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(ShardChoice, MapperRoutesThroughItsSelectionTable) {
  auto m = ShardManager::with_mapper(4, 1024, BackpressureMode::drop_oldest(), ScalingPolicy::defaults(1));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->mapper()->policy().max_shards, 4) << "raised to num_shards";
  EXPECT_EQ((*m)->select_shard_by_hash(UINT64_MAX), 3);
  EXPECT_EQ((*m)->mapper()->selection().shard_ids, (std::vector<uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ((*m)->position_of(3), 3);

  // No eligible shard: every event is unroutable.
  auto none = ShardManager::with_mapper(0, 1024, BackpressureMode::drop_oldest(), ScalingPolicy::defaults(0));
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->select_shard_by_hash(0), 0xFFFF);
  EXPECT_LT((*none)->position_of(0xFFFF), 0);
  Event e{base::json::Value(1)};
  EXPECT_EQ((*none)->ingest(e).error().kind, IngestionErrorKind::NoRoutableShard);

  ScalingPolicy bad = ScalingPolicy::defaults(4);
  bad.cooldown = base::Duration::zero();
  auto refused = ShardManager::with_mapper(4, 1024, BackpressureMode::drop_oldest(), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid scaling policy: invalid configuration: cooldown must be > 0");
}

TEST(ShardManagerTest, EmptinessAndBatchAccounting) {
  ShardManager m(3, 1024, BackpressureMode::drop_oldest());
  EXPECT_TRUE(m.all_shards_empty());
  fill(m, 0, 1);
  EXPECT_FALSE(m.all_shards_empty());
  EXPECT_EQ(m.queued_events(), 1u);
  m.record_batch_dispatch(2);
  m.record_batch_dispatch(9);  // not a shard: nothing happens
  EXPECT_EQ(m.table().counters()[2]->batches_dispatched.load(), 1u);
}

uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST(ShardManagerTest, DefaultRingsCommitNoMemoryUntilWritten) {
  const uint64_t before = resident_bytes();
  ShardManager m(8, uint64_t{1} << 20, BackpressureMode::drop_oldest());
  const uint64_t reserved = 8 * (uint64_t{1} << 20) * sizeof(InternalEvent);
  const uint64_t after = resident_bytes();
  EXPECT_LT(after - std::min(after, before), reserved / 32)
      << "building 8 default rings touched their cells (" << reserved << " bytes of cells)";
  fill(m, 0, 100000);
  EXPECT_GT(resident_bytes(), after);
}

}  // namespace
}  // namespace zav::bus
