#include <gtest/gtest.h>

#include "bus/batch_worker.h"
#include "bus/event_bus.h"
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

}  // namespace
}  // namespace zav::bus
