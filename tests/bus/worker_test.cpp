#include <gtest/gtest.h>

#include "bus/batch_worker.h"
#include "bus/event_bus.h"
#include "bus/shard/shard_manager.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/task.h"

#include <thread>
#include "bus_test_util.h"

namespace zav::bus {
namespace {

using namespace testing;
using base::Duration;
using Instant = BatchWorker::Instant;
using std::chrono::milliseconds;

EventList list_of(size_t n) {
  EventList l(n);
  for (size_t i = 0; i < n; ++i) l[i].raw = base::Bytes(std::to_string(i));
  return l;
}

BatchConfig fixed(uint64_t min, uint64_t max) {
  BatchConfig c;
  c.min_size = min;
  c.max_size = max;
  c.adaptive = false;
  return c;
}

TEST(BatchWorkerTest, ListsGoInWholeSoABatchMayPassItsLimit) {
  Instant t0{};
  BatchWorker w(fixed(1000, 10000), 3, 0, t0);
  EXPECT_FALSE(w.on_list(list_of(9999), t0));
  auto b = w.on_list(list_of(1000), t0 + milliseconds(1));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->events.size(), 10999u);
  EXPECT_EQ(b->shard_id, 3);
  EXPECT_EQ(b->producer_nonce, 1u) << "a nonce of 0 is sent as 1";
  EXPECT_EQ(b->sequence, 0u);
  EXPECT_EQ(w.next_sequence(), 10999u);
}

TEST(BatchWorkerTest, SmallBatchesCloseByAge) {
  Instant t0{};
  BatchConfig c;  // adaptive, min 1000, max_delay 10 ms
  BatchWorker w(c, 0, 42, t0);
  EXPECT_EQ(w.wait_time(t0), Duration::from_millis(10));
  EXPECT_FALSE(w.on_list(list_of(5), t0));
  EXPECT_EQ(w.wait_time(t0 + milliseconds(4)), Duration::from_millis(6));
  EXPECT_FALSE(w.check_timeout(t0 + milliseconds(9)));
  EXPECT_FALSE(w.on_list({}, t0 + milliseconds(9)));
  auto b = w.on_list({}, t0 + milliseconds(10));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->events.size(), 5u);
  EXPECT_EQ(b->producer_nonce, 42u);
  EXPECT_EQ(w.wait_time(t0 + milliseconds(50)), Duration::from_millis(10));
  EXPECT_FALSE(w.check_timeout(t0 + milliseconds(50))) << "nothing pending";
  EXPECT_FALSE(w.close_final());
  EXPECT_FALSE(w.on_list(list_of(2), t0 + milliseconds(60)));
  auto last = w.close_final();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->sequence, 5u);
}

TEST(BatchWorkerTest, AdaptiveSizeMovesAQuarterTowardFiveMillisecondsOfTraffic) {
  // A steady 1,000,000 events per second: lists of 1000 every millisecond.
  Instant t{};
  BatchConfig c;
  c.max_delay = Duration::from_secs(10);  // only size closes batches here
  BatchWorker w(c, 0, 1, t);
  std::vector<uint64_t> sizes;
  uint64_t last = w.current_batch_size();
  for (int ms = 1; ms <= 80; ++ms) {
    (void)w.on_list(list_of(1000), t + milliseconds(ms));
    if (w.current_batch_size() != last) sizes.push_back(last = w.current_batch_size());
  }
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], 2000u);
  EXPECT_EQ(sizes[1], 2750u);
  EXPECT_EQ(sizes[2], 3312u);
  EXPECT_LE(w.current_batch_size(), 5000u);
}

TEST(BatchWorkerTest, AdaptiveSizeStaysWithinTheBounds) {
  Instant t{};
  BatchConfig c;
  c.min_size = 10;
  c.max_size = 50;
  BatchWorker w(c, 0, 1, t);
  for (int ms = 11; ms < 200; ms += 11) {
    (void)w.on_list(list_of(100000), t + milliseconds(ms));
    EXPECT_GE(w.current_batch_size(), 10u);
    EXPECT_LE(w.current_batch_size(), 50u);
  }
  EXPECT_GE(w.current_batch_size(), 45u);
}

TEST(DispatchBackoff, BaseDoublesToSixStepsWithBoundedJitter) {
  const uint64_t bases[] = {100, 200, 400, 800, 1600, 3200, 3200, 3200};
  for (uint16_t shard : {uint16_t{0}, uint16_t{7}, uint16_t{65535}}) {
    for (uint32_t a = 0; a < 8; ++a) {
      uint64_t ms = dispatch_backoff(shard, a).as_millis_saturating();
      EXPECT_GE(ms, bases[a] * 3 / 4) << a;
      EXPECT_LT(ms, bases[a] * 5 / 4) << a;
    }
  }
  EXPECT_EQ(dispatch_backoff(7, 2), dispatch_backoff(7, 2)) << "deterministic";
}

class DispatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> rt_ = small_runtime();

  std::shared_ptr<const Batch> batch() {
    auto b = std::make_shared<Batch>();
    b->events = list_of(3);
    return b;
  }
  bool dispatch(const std::shared_ptr<RecordingAdapter>& a, uint32_t retries, Duration timeout = Duration::from_secs(5)) {
    return run(rt_, dispatch_batch(a, batch(), timeout, retries, 0));
  }
};

TEST_F(DispatchTest, RetriesWithinTheAdapterTimeOut) {
  // With no retries configured, a transient failure is still retried while
  // the back-off ends within the adapter time-out of the first attempt: with
  // 1 s, after about 100, 200 and 400 ms, and not after the 800 ms one.
  auto a = std::make_shared<RecordingAdapter>();
  a->shared()->set([](auto& k) {
    k.batch_error = AdapterError::transient("busy");
    k.fail_batches = -1;
  });
  EXPECT_FALSE(dispatch(a, 0, Duration::from_secs(1)));
  auto& attempts = a->shared()->attempts;
  ASSERT_EQ(attempts.size(), 4u);
  const double bases[] = {100, 200, 400};
  for (int i = 0; i < 3; ++i) {
    double gap = std::chrono::duration<double, std::milli>(attempts[i + 1] - attempts[i]).count();
    EXPECT_GE(gap, bases[i] * 0.74) << i;
  }

  // Configured retries are made even past the time-out.
  auto more = std::make_shared<RecordingAdapter>();
  more->shared()->set([](auto& k) {
    k.batch_error = AdapterError::transient("busy");
    k.fail_batches = -1;
  });
  EXPECT_FALSE(dispatch(more, 2, Duration::from_millis(50)));
  EXPECT_EQ(more->shared()->attempts.size(), 3u);

  auto once = std::make_shared<RecordingAdapter>();
  once->shared()->set([](auto& k) {
    k.batch_error = AdapterError::backpressure();
    k.fail_batches = 1;
  });
  EXPECT_TRUE(dispatch(once, 0));
  EXPECT_EQ(once->shared()->attempts.size(), 2u);
}

TEST_F(DispatchTest, NoAttemptAfterTheGiveUpMoment) {
  auto a = std::make_shared<RecordingAdapter>();
  a->shared()->set([](auto& k) {
    k.batch_error = AdapterError::transient("down");
    k.fail_batches = -1;
  });
  auto passed = std::make_shared<GiveUpAt>();
  passed->set(base::mono_now());
  EXPECT_FALSE(run(rt_, dispatch_batch(a, batch(), Duration::from_secs(30), 0, 0, passed)));
  EXPECT_TRUE(a->shared()->attempts.empty());

  // A moment 250 ms away ends a 30 s retry budget after about 100 + 200 ms
  // of back-off: no attempt would start past it.
  auto soon = std::make_shared<GiveUpAt>();
  soon->set(base::mono_now() + std::chrono::milliseconds(250));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(rt_, dispatch_batch(a, batch(), Duration::from_secs(30), 0, 0, soon)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_GE(a->shared()->attempts.size(), 1u);
  EXPECT_LE(a->shared()->attempts.size(), 3u);
  EXPECT_EQ(GiveUpAt().left(base::mono_now()), Duration::never());
}

TEST_F(DispatchTest, FinalErrorsAndTimeOuts) {
  for (auto err : {AdapterError::connection("x"), AdapterError::fatal("x"), AdapterError::shutdown(),
                   AdapterError::serialization("x")}) {
    auto a = std::make_shared<RecordingAdapter>();
    a->shared()->set([&](auto& k) {
      k.batch_error = err;
      k.fail_batches = -1;
    });
    EXPECT_FALSE(dispatch(a, 3));
    EXPECT_EQ(a->shared()->attempts.size(), 1u) << err.to_string() << " is not retried";
  }
  auto zero = std::make_shared<RecordingAdapter>();
  zero->shared()->set([](auto& k) {
    k.batch_error = AdapterError::transient("x");
    k.fail_batches = -1;
  });
  EXPECT_FALSE(dispatch(zero, 0, Duration::from_millis(50)));
  EXPECT_EQ(zero->shared()->attempts.size(), 1u) << "the first back-off already ends past the time-out";

  auto hang = std::make_shared<RecordingAdapter>();
  hang->shared()->set([](auto& k) { k.batch_hangs = true; });
  EXPECT_FALSE(dispatch(hang, 1, Duration::from_millis(20)));
  EXPECT_EQ(hang->shared()->attempts.size(), 2u) << "a time-out is retried";
}

TEST_F(DispatchTest, SequencesAdvanceAlsoForFailedBatches) {
  auto rec = std::make_shared<RecordingAdapter::Shared>();
  rec->set([](auto& k) {
    k.batch_error = AdapterError::fatal("no");
    k.fail_batches = 1;
  });
  EventBusConfig c = small_config(1);
  c.batch.adaptive = false;
  c.batch.min_size = 1;
  auto bus = run(rt_, EventBus::create_with_adapter(c, std::make_unique<RecordingAdapter>(rec))).value();
  ASSERT_TRUE(bus->ingest_raw(raw("a")));
  ASSERT_TRUE(eventually([&] { return bus->stats().batches_dispatch_failed == 1; }));
  ASSERT_TRUE(bus->ingest_raw(raw("b")));
  ASSERT_TRUE(bus->ingest_raw(raw("c")));
  ASSERT_TRUE(eventually([&] { return bus->stats().events_dispatched == 2; }));
  auto batches = rec->accepted();
  EXPECT_EQ(batches.front()->sequence, 1u);
  uint64_t next = 1;
  for (const auto& b : batches) {
    EXPECT_EQ(b->sequence, next);
    next += b->events.size();
  }
  EXPECT_EQ(bus->stats().batches_dispatched, batches.size());
  EXPECT_EQ(bus->shard_totals().shard_batches_dispatched, batches.size());
}

TEST_F(DispatchTest, ASingleEventArrivesAfterAboutMaxDelay) {
  auto rec = std::make_shared<RecordingAdapter::Shared>();
  auto bus = run(rt_, EventBus::create_with_adapter(small_config(1), std::make_unique<RecordingAdapter>(rec))).value();
  ASSERT_TRUE(bus->ingest_raw(raw("solo")));
  ASSERT_TRUE(eventually([&] { return rec->events.load() == 1; }));
  auto b = rec->accepted();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]->events.size(), 1u);
}

TEST(BatchWorkerTest, ARecycledListBecomesTheRoomOfTheNextBatch) {
  Instant t0{};
  BatchWorker w(fixed(1, 4), 0, 1, t0);
  auto first = w.on_list(list_of(5), t0);
  ASSERT_TRUE(first);
  EventList spent = std::move(first->events);
  spent.clear();
  w.recycle(std::move(spent));
  // The next batch is filled in the recycled room, and its events are the
  // new ones only.
  EventList next = list_of(6);
  next[0].raw = base::Bytes(std::string("fresh"));
  auto second = w.take_list(next, t0);
  EXPECT_TRUE(next.empty()) << "take_list leaves the list empty";
  ASSERT_TRUE(second);
  ASSERT_EQ(second->events.size(), 6u);
  EXPECT_EQ(second->events[0].raw.as_string_view(), "fresh");
  EXPECT_EQ(second->sequence, 5u);
  EventList spent2 = std::move(second->events);
  spent2.clear();
  w.recycle(std::move(spent2));
  auto third = w.on_list(list_of(4), t0);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->events.size(), 4u);
  EXPECT_EQ(third->sequence, 11u);
  // A list that still holds events is never taken as room.
  EventList full = list_of(3);
  w.recycle(std::move(full));
  EXPECT_EQ(w.pending(), 0u);
}

TEST(SlicePoolTest, KeepsOnlyEmptySlicesWithRoomAndAtMostAFew) {
  SlicePool pool;
  EXPECT_EQ(pool.take(kDrainSlice).capacity(), 0u);
  EventList small;
  small.reserve(10);
  pool.give(std::move(small));
  EventList held = list_of(2);
  held.reserve(kDrainSlice);
  pool.give(std::move(held));
  EXPECT_EQ(pool.take(kDrainSlice).capacity(), 0u) << "too small or not empty";
  for (size_t i = 0; i < SlicePool::kKept + 2; ++i) {
    EventList l;
    l.reserve(kDrainSlice);
    pool.give(std::move(l));
  }
  size_t taken = 0;
  while (pool.take(kDrainSlice).capacity() >= kDrainSlice) ++taken;
  EXPECT_EQ(taken, SlicePool::kKept);
}

// The drain clock looks at every ring, parks once they stay empty, and is
// resumed by a push: the drain task of the ring that took it is woken.
TEST(DrainClockTest, ParksWhenIdleAndAPushWakesTheRightDrain) {
  auto rt = small_runtime();
  auto mgr = std::make_shared<ShardManager>(2, 1024, BackpressureMode::drop_newest());
  auto clock = std::make_shared<DrainClock>(2);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ticking = rt::block_on(rt, [](std::shared_ptr<DrainClock> c, std::shared_ptr<ShardManager> m,
                                     std::shared_ptr<std::atomic<bool>> s) -> rt::Task<rt::TaskHandle<void>> {
                   co_return spawn_drain_clock(std::move(c), std::move(m), std::move(s));
                 }(clock, mgr, stop))
                     .value();
  ASSERT_TRUE(eventually([&] { return clock->parked(); })) << "100 empty looks park the clock";

  auto woken = std::make_shared<std::atomic<int>>(-1);
  auto waiter = [](std::shared_ptr<DrainClock> c, size_t pos, std::shared_ptr<std::atomic<int>> w) -> rt::Task<void> {
    co_await c->idle(pos);
    w->store(static_cast<int>(pos));
  };
  auto w1 = rt::spawn(rt, waiter(clock, 1, woken));
  {
    auto g = mgr->table().shards()[1]->lock();
    base::Bytes payload("x");
    ASSERT_TRUE(mgr->push_with_backpressure(*g, 1, payload));
  }
  clock->resume_if_parked();
  ASSERT_TRUE(eventually([&] { return woken->load() == 1; }));

  // Shutting down: the parked or ticking clock ends and wakes every drain.
  auto w0 = rt::spawn(rt, waiter(clock, 0, woken));
  stop->store(true);
  clock->resume();
  ASSERT_TRUE(eventually([&] { return woken->load() == 0; }));
  (void)run(rt, ticking.join());
}

TEST_F(DispatchTest, AnEventAfterALongIdleStillArrives) {
  auto rec = std::make_shared<RecordingAdapter::Shared>();
  auto bus = run(rt_, EventBus::create_with_adapter(small_config(2), std::make_unique<RecordingAdapter>(rec))).value();
  std::this_thread::sleep_for(milliseconds(100));  // long enough for the drain clock to park
  ASSERT_TRUE(bus->ingest_raw(raw("after the quiet")));
  ASSERT_TRUE(eventually([&] { return rec->events.load() == 1; }));
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_EQ(bus->ingest_raw_batch({raw("a"), raw("b"), raw("c")}), 3u);
  ASSERT_TRUE(eventually([&] { return rec->events.load() == 4; }));
  EXPECT_TRUE(run(rt_, EventBus::shutdown(bus)));
}

}  // namespace
}  // namespace zav::bus
