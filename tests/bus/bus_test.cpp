#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "bus/blocking.h"
#include "bus/event_bus.h"
#include "bus/noop_adapter.h"
#include "bus/nonce.h"
#include "bus/shard/shard_manager.h"
#include "bus_test_util.h"
#include "support/temp_dir.h"

namespace zav::bus {
namespace {

using namespace testing;
using base::Duration;

class BusTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> rt_ = small_runtime();

  std::shared_ptr<EventBus> build(EventBusConfig c, std::unique_ptr<Adapter> a) {
    auto r = run(rt_, EventBus::create_with_adapter(std::move(c), std::move(a)));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : nullptr;
  }
  // A bus over a recording adapter; `rec` receives its shared state.
  std::shared_ptr<EventBus> recording_bus(EventBusConfig c, std::shared_ptr<RecordingAdapter::Shared>& rec) {
    auto a = std::make_unique<RecordingAdapter>();
    rec = a->shared();
    return build(std::move(c), std::move(a));
  }
};

TEST_F(BusTest, InitErrorsAndTimeOuts) {
  auto hang = std::make_unique<RecordingAdapter>();
  hang->shared()->set([](auto& k) { k.init_hangs = true; });
  EventBusConfig c = small_config();
  c.adapter_timeout = Duration::from_millis(50);
  auto r = run(rt_, EventBus::create_with_adapter(c, std::move(hang)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "fatal error: adapter init timed out");

  auto failing = std::make_unique<RecordingAdapter>();
  failing->shared()->set([](auto& k) { k.init_error = AdapterError::connection("nope"); });
  r = run(rt_, EventBus::create_with_adapter(small_config(), std::move(failing)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AdapterError::connection("nope"));
}

TEST_F(BusTest, OneShardRunsOneTaskPair) {
  std::shared_ptr<RecordingAdapter::Shared> rec;
  auto bus = recording_bus(small_config(1), rec);
  EXPECT_EQ(bus->num_shards(), 1);
  EXPECT_TRUE(bus->ingest_raw(raw("{}")));
  EXPECT_TRUE(run(rt_, bus->flush()));
  ASSERT_TRUE(delivered(*bus, 1));
  EXPECT_EQ(rec->events.load(), 1u);
  EXPECT_EQ(bus->stats().batches_dispatched, 1u);
}

TEST_F(BusTest, ProducerNonceFromFileOrProcess) {
  zav::testing::TempDir dir;
  EventBusConfig c = small_config(1);
  c.producer_nonce_path = dir / "nonce";
  std::shared_ptr<RecordingAdapter::Shared> rec;
  auto first = recording_bus(c, rec);
  std::ifstream f(dir / "nonce", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  ASSERT_EQ(bytes.size(), 9u);
  EXPECT_EQ(bytes[0], 1);
  uint64_t stored = 0;
  for (int i = 8; i >= 1; --i) stored = (stored << 8) | static_cast<uint8_t>(bytes[i]);
  EXPECT_EQ(first->producer_nonce(), stored);
  ASSERT_TRUE(first->ingest_raw(raw("x")));
  ASSERT_TRUE(delivered(*first, 1));
  ASSERT_EQ(rec->accepted().size(), 1u);
  EXPECT_EQ(rec->accepted()[0]->producer_nonce, stored);
  auto second = build(c, std::make_unique<NoopAdapter>());
  EXPECT_EQ(second->producer_nonce(), stored);

  auto a = build(small_config(1), std::make_unique<NoopAdapter>());
  auto b = build(small_config(1), std::make_unique<NoopAdapter>());
  EXPECT_EQ(a->producer_nonce(), batch_process_nonce());
  EXPECT_EQ(b->producer_nonce(), batch_process_nonce());

  std::ofstream(dir / "short", std::ios::binary) << "12345678";
  c.producer_nonce_path = dir / "short";
  auto r = run(rt_, EventBus::create_with_adapter(c, std::make_unique<NoopAdapter>()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "fatal error: failed to load/create producer-nonce file at " + (dir / "short").string() +
                ": producer-nonce file at " + (dir / "short").string() + " has length 8 (expected 9 for v1)");
}

TEST_F(BusTest, IngestRefusalsAndCounters) {
  struct Row {
    BackpressureMode mode;
    const char* single_text;  // a single ingest into a full ring
    size_t batch_accepted;    // of 10 more into the full ring
  };
  // Refused events count as dropped; so do evicted ones, which were
  // accepted and are then lost.
  const Row rows[] = {{BackpressureMode::drop_newest(), "backpressure: ring buffer full", 0},
                      {BackpressureMode::fail_producer(), "backpressure: ring buffer full", 0},
                      {BackpressureMode::sample(2), "event dropped due to sampling", 0},
                      {BackpressureMode::drop_oldest(), "", 10}};
  for (const auto& row : rows) {
    auto rt = small_runtime();
    EventBusConfig c = small_config(1);
    c.backpressure_mode = row.mode;
    auto r = run(rt, EventBus::create_with_adapter(c, std::make_unique<NoopAdapter>()));
    ASSERT_TRUE(r);
    auto bus = *r;
    rt->shutdown();  // nothing drains the ring any more
    std::vector<RawEvent> big;
    for (int i = 0; i < 1023; ++i) big.push_back(raw("e" + std::to_string(i)));
    ASSERT_EQ(bus->ingest_raw_batch(std::move(big)), 1023u);
    BusStats before = bus->stats();
    auto one = bus->ingest_raw(raw("one"));
    if (std::string(row.single_text).empty()) {
      EXPECT_TRUE(one);
      EXPECT_EQ(bus->stats().events_dropped, before.events_dropped + 1) << "the evicted event";
    } else {
      ASSERT_FALSE(one);
      EXPECT_EQ(one.error().to_string(), row.single_text);
      EXPECT_EQ(bus->stats().events_dropped, before.events_dropped + 1);
    }
    before = bus->stats();
    std::vector<RawEvent> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(raw("t" + std::to_string(i)));
    EXPECT_EQ(bus->ingest_raw_batch(std::move(ten)), row.batch_accepted);
    BusStats after = bus->stats();
    EXPECT_EQ(after.events_ingested - before.events_ingested, row.batch_accepted);
    EXPECT_EQ(after.events_dropped - before.events_dropped, 10u);
    EXPECT_EQ(after.events_lost - before.events_lost, row.batch_accepted) << "evictions are losses";
  }
}

TEST_F(BusTest, ParsedIngestSortsKeysAndRawKeepsBytes) {
  std::shared_ptr<RecordingAdapter::Shared> rec;
  auto bus = recording_bus(small_config(1), rec);
  base::json::Object o;
  o.insert_or_assign("b", 1);
  o.insert_or_assign("a", base::json::Array{true, nullptr});
  Event parsed{base::json::Value(o)};
  ASSERT_TRUE(bus->ingest(parsed));
  ASSERT_TRUE(bus->ingest_raw(raw("{ \"b\" : 1, \"a\":2 }")));
  std::vector<Event> list{parsed};
  EXPECT_EQ(bus->ingest_batch(list), 1u);
  ASSERT_TRUE(delivered(*bus, 3));
  std::vector<std::string> seen;
  for (const auto& b : rec->accepted())
    for (const auto& e : b->events) seen.emplace_back(e.raw.as_string_view());
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":[true,null],"b":1})", R"({ "b" : 1, "a":2 })",
                                            R"({"a":[true,null],"b":1})"}));
}

TEST_F(BusTest, ValuesTheWriterRefusesAreDroppedNotStored) {
  std::shared_ptr<RecordingAdapter::Shared> rec;
  auto bus = recording_bus(small_config(1), rec);
  Event bad{base::json::Value(std::string("\xff"))};
  Event nan{base::json::Value(std::nan(""))};
  Event good{base::json::Value(7)};
  auto r = bus->ingest(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IngestionErrorKind::Serialization);
  EXPECT_TRUE(r.error().to_string().starts_with("serialization error: "));
  EXPECT_EQ(bus->stats().events_dropped, 1u);
  std::vector<Event> list{bad, good, nan};
  EXPECT_EQ(bus->ingest_batch(list), 1u);
  EXPECT_EQ(bus->stats().events_dropped, 3u);
  EXPECT_EQ(bus->stats().events_ingested, 1u);
  // The refused events count as settled for flush, so wait for delivery.
  ASSERT_TRUE(eventually([&] { return rec->events.load() == 1; }));
  EXPECT_EQ(RecordingAdapter(rec).batches()[0]->events[0].raw.as_string_view(), "7");
}

TEST_F(BusTest, BatchIngestKeepsOrderPerShard) {
  std::shared_ptr<RecordingAdapter::Shared> rec;
  auto bus = recording_bus(small_config(4), rec);
  std::vector<RawEvent> list;
  for (int i = 0; i < 200; ++i) list.push_back(raw(std::to_string(i)));
  EXPECT_EQ(bus->ingest_raw_batch({}), 0u);
  EXPECT_EQ(bus->stats().events_ingested, 0u);
  EXPECT_EQ(bus->ingest_raw_batch(std::move(list)), 200u);
  ASSERT_TRUE(delivered(*bus, 200));
  std::map<uint16_t, std::vector<const InternalEvent*>> per_shard;
  for (const auto& b : rec->accepted())
    for (const auto& e : b->events) per_shard[b->shard_id].push_back(&e);
  size_t total = 0;
  for (auto& [shard, events] : per_shard) {
    for (size_t i = 1; i < events.size(); ++i) {
      EXPECT_LT(std::stoi(std::string(events[i - 1]->raw.as_string_view())),
                std::stoi(std::string(events[i]->raw.as_string_view())));
      EXPECT_LT(events[i - 1]->insertion_ts, events[i]->insertion_ts);
    }
    total += events.size();
  }
  EXPECT_EQ(total, 200u);
  EXPECT_GT(per_shard.size(), 1u);
}

TEST_F(BusTest, FlushDeliversAndReportsAdapterFlush) {
  std::shared_ptr<RecordingAdapter::Shared> rec;
  EventBusConfig c = small_config(8);
  c.adapter_timeout = Duration::from_millis(100);  // for the adapter's own flush
  c.delivery_timeout = Duration::from_secs(20);
  auto bus = recording_bus(c, rec);
  EXPECT_TRUE(run(rt_, bus->flush())) << "empty bus";
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(bus->ingest_raw(raw(std::to_string(i))));
  ASSERT_TRUE(run(rt_, bus->flush()));
  EXPECT_EQ(rec->events.load(), 500u);
  EXPECT_EQ(bus->stats().events_dispatched, 500u);
  EXPECT_TRUE(bus->shard_manager()->all_shards_empty());

  rec->set([](auto& k) { k.flush_hangs = true; });
  auto r = run(rt_, bus->flush());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "fatal error: adapter flush timed out");
  rec->set([](auto& k) { k.flush_hangs = false; });
  EXPECT_TRUE(bus->ingest_raw(raw("still running")));
}

TEST_F(BusTest, FlushIsADeliveryBarrierForASlowBackend) {
  // Ten batches that take 30 ms each: the flush must outwait all of them,
  // however short the batching delay.
  std::shared_ptr<RecordingAdapter::Shared> rec;
  EventBusConfig c = small_config(1);
  c.batch.adaptive = false;
  c.batch.min_size = 100;
  c.batch.max_size = 100;
  c.ring_buffer_capacity = 1 << 14;
  auto bus = recording_bus(c, rec);
  rec->set([](auto& k) { k.batch_delay = Duration::from_millis(30); });
  std::vector<RawEvent> list;
  for (int i = 0; i < 1000; ++i) list.push_back(raw(std::to_string(i)));
  ASSERT_EQ(bus->ingest_raw_batch(std::move(list)), 1000u);
  auto r = run(rt_, bus->flush());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(rec->events.load(), 1000u) << "flush returned before the backend had everything";
  EXPECT_EQ(bus->stats().events_dispatched, 1000u);
}

TEST_F(BusTest, FlushWaitsOnlyForWhatCameBeforeIt) {
  // A producer that never pauses does not keep the barrier from closing.
  std::shared_ptr<RecordingAdapter::Shared> rec;
  EventBusConfig c = small_config(2);
  c.ring_buffer_capacity = 1 << 14;
  c.delivery_timeout = Duration::from_secs(20);
  auto bus = recording_bus(c, rec);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::thread producer([&] {
    for (uint64_t i = 0; !stop.load() && i < 5'000'000; ++i) {
      if (bus->ingest_raw(raw(std::to_string(i)))) sent.fetch_add(1);
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  ASSERT_TRUE(eventually([&] { return sent.load() > 500; }));
  const uint64_t before = sent.load();
  auto r = run(rt_, bus->flush());
  const uint64_t delivered_at_return = rec->events.load();
  stop = true;
  producer.join();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_GE(delivered_at_return, before);
}

TEST_F(BusTest, FlushFailsNamingTheUndeliveredWhenItsLimitRunsOut) {
  std::shared_ptr<RecordingAdapter::Shared> rec;
  EventBusConfig c = small_config(1);
  c.delivery_timeout = Duration::from_millis(100);
  auto bus = recording_bus(c, rec);
  rec->set([](auto& k) { k.batch_hangs = true; });
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(bus->ingest_raw(raw(std::to_string(i))));
  auto r = run(rt_, bus->flush());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "transient error: 7 event(s) accepted before the flush were not delivered within its limit of 100ms");
  EXPECT_TRUE(bus->ingest_raw(raw("still running")));
}

TEST_F(BusTest, FlushReportsEventsLostSinceTheLastFlush) {
  std::shared_ptr<RecordingAdapter::Shared> rec;
  auto bus = recording_bus(small_config(1), rec);
  rec->set([](auto& k) {
    k.batch_error = AdapterError::fatal("refused");
    k.fail_batches = 1;
  });
  ASSERT_TRUE(bus->ingest_raw(raw("lost")));
  auto r = run(rt_, bus->flush());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "fatal error: 1 accepted event(s) could not be delivered and were dropped");
  BusStats s = bus->stats();
  EXPECT_EQ(s.events_dispatch_failed, 1u);
  EXPECT_EQ(s.batches_dispatched, 0u);
  EXPECT_EQ(s.events_dropped, 1u) << "a given-up event is counted where stats show it";
  EXPECT_EQ(s.events_lost, 1u);
  EXPECT_TRUE(run(rt_, bus->flush())) << "reported once";
  ASSERT_TRUE(bus->ingest_raw(raw("kept")));
  EXPECT_TRUE(run(rt_, bus->flush()));
  EXPECT_EQ(rec->events.load(), 1u);
}

TEST_F(BusTest, ShutdownDeliversEverythingBeforeClosingTheAdapter) {
  std::shared_ptr<RecordingAdapter::Shared> rec;
  EventBusConfig c = small_config(3);
  c.ring_buffer_capacity = 1 << 14;  // room for every event: nothing is evicted
  auto bus = recording_bus(c, rec);
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(bus->ingest_raw(raw(std::to_string(i))));
  EXPECT_FALSE(bus->is_shutdown_completed());
  ASSERT_TRUE(run(rt_, bus->shutdown_via_ref()));
  EXPECT_TRUE(bus->is_shutdown_completed());
  EXPECT_EQ(rec->events.load(), 3000u);
  auto calls = RecordingAdapter(rec).calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 2], "flush");
  EXPECT_EQ(calls.back(), "shutdown");
  auto refused = bus->ingest_raw(raw("late"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "event bus is shutting down");
  EXPECT_EQ(bus->ingest_raw_batch({raw("late")}), 0u);
  BusStats s = bus->stats();
  EXPECT_EQ(s.events_ingested, 3000u);
  EXPECT_EQ(s.events_dropped, 0u);
  EXPECT_TRUE(run(rt_, bus->shutdown_via_ref())) << "a later caller succeeds at once";
  auto counters = bus->counters();
  bus.reset();
  EXPECT_EQ(counters->dropped(), 0u) << "release after a completed shutdown counts nothing";
}

TEST_F(BusTest, ShutdownOutcomesOfTheAdapter) {
  std::shared_ptr<RecordingAdapter::Shared> rec;
  EventBusConfig c = small_config(1);
  c.adapter_timeout = Duration::from_millis(50);
  auto bus = recording_bus(c, rec);
  rec->set([](auto& k) { k.shutdown_error = AdapterError::transient("late"); });
  rec->set([](auto& k) { k.flush_hangs = true; });  // ignored by shutdown
  auto r = run(rt_, bus->shutdown_via_ref());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AdapterError::transient("late"));
  EXPECT_TRUE(bus->is_shutdown_completed());

  auto bus2 = recording_bus(c, rec);
  rec->set([](auto& k) { k.shutdown_hangs = true; });
  r = run(rt_, bus2->shutdown_via_ref());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "fatal error: adapter shutdown timed out");
  EXPECT_FALSE(bus2->is_shutdown_completed());
}

TEST_F(BusTest, SecondShutdownCallerWaitsForTheFirst) {
  std::shared_ptr<RecordingAdapter::Shared> rec;
  EventBusConfig c = small_config(1);
  c.adapter_timeout = Duration::from_millis(300);
  auto bus = recording_bus(c, rec);
  rec->set([](auto& k) { k.flush_hangs = true; });  // the first caller spends ~300 ms in the adapter's flush
  auto first = rt::spawn(rt_, bus->shutdown_via_ref());
  ASSERT_TRUE(eventually([&] { return bus->ingest_raw(raw("x")).error().kind == IngestionErrorKind::ShuttingDown; }));
  auto second = run(rt_, bus->shutdown_via_ref());
  EXPECT_TRUE(second);
  EXPECT_TRUE(bus->is_shutdown_completed());
  EXPECT_TRUE(first.wait().value());
}

TEST_F(BusTest, SecondShutdownCallerGivesUpAfterTenSeconds) {
  // The ten seconds pass on a stepped clock, not in real time.
  base::ManualClock clock;
  base::ClockOverride use(clock);
  std::shared_ptr<RecordingAdapter::Shared> rec;
  EventBusConfig c = small_config(1);
  c.adapter_timeout = Duration::from_secs(60);
  auto bus = recording_bus(c, rec);
  rec->set([](auto& k) { k.shutdown_hangs = true; });
  auto first = rt::spawn(rt_, bus->shutdown_via_ref());
  ASSERT_TRUE(eventually([&] { return !bus->ingest_raw(raw("x")); }));
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto second = rt::spawn(rt_, [](std::shared_ptr<EventBus> b, std::shared_ptr<std::atomic<bool>> go) -> rt::Task<AdapterResult> {
    go->store(true);
    co_return co_await b->shutdown_via_ref();
  }(bus, started));
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the reading of its deadline
  clock.advance(Duration::from_millis(9990));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(second.is_finished()) << "gave up before ten seconds";
  clock.advance(Duration::from_millis(10));
  ASSERT_TRUE(eventually([&] { return second.is_finished(); }, std::chrono::milliseconds(5000)));
  auto r = second.wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().to_string(), "transient error: " + std::string(kSecondShutdownText));
  first.abort();
}

TEST_F(BusTest, ShutdownNamesTheEventsItCouldNotDeliver) {
  std::shared_ptr<RecordingAdapter::Shared> rec;
  EventBusConfig c = small_config(2);
  auto bus = recording_bus(c, rec);
  rec->set([](auto& k) {
    k.batch_error = AdapterError::fatal("refused");
    k.fail_batches = -1;
  });
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(bus->ingest_raw(raw(std::to_string(i))));
  auto counters = bus->counters();
  auto r = run(rt_, EventBus::shutdown(std::move(bus)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "fatal error: 40 accepted event(s) could not be delivered and were dropped");
  // The totals stay readable once the bus is gone.
  BusStats s = counters->snapshot();
  EXPECT_EQ(s.events_ingested, 40u);
  EXPECT_EQ(s.events_dropped, 40u);
  EXPECT_EQ(s.events_lost, 40u);
  EXPECT_EQ(s.events_dispatched, 0u);
}

TEST_F(BusTest, ShutdownGivesUpWithinItsDeliveryLimit) {
  // A backend that stays down: each batch would be retried for the 30 s
  // adapter time-out, but shutdown stops offering after its own limit.
  std::shared_ptr<RecordingAdapter::Shared> rec;
  EventBusConfig c = small_config(3);
  c.batch.adaptive = false;
  c.batch.min_size = 10;
  c.batch.max_size = 10;
  c.delivery_timeout = Duration::from_millis(300);
  auto bus = recording_bus(c, rec);
  rec->set([](auto& k) {
    k.batch_error = AdapterError::transient("down");
    k.fail_batches = -1;
  });
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(bus->ingest_raw(raw(std::to_string(i))));
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(rt_, bus->shutdown_via_ref());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "fatal error: 300 accepted event(s) could not be delivered and were dropped");
  EXPECT_TRUE(bus->is_shutdown_completed());
  EXPECT_EQ(bus->stats().events_lost, 300u);
}

TEST_F(BusTest, AShutdownAfterAReportingFlushReportsOnlyTheRest) {
  std::shared_ptr<RecordingAdapter::Shared> rec;
  auto bus = recording_bus(small_config(1), rec);
  rec->set([](auto& k) {
    k.batch_error = AdapterError::fatal("refused");
    k.fail_batches = 1;
  });
  ASSERT_TRUE(bus->ingest_raw(raw("lost")));
  EXPECT_FALSE(run(rt_, bus->flush()));
  ASSERT_TRUE(bus->ingest_raw(raw("kept")));
  EXPECT_TRUE(run(rt_, bus->shutdown_via_ref())) << "the loss was reported already";
  EXPECT_EQ(rec->events.load(), 1u);
}

TEST_F(BusTest, ReleaseWithoutShutdownCountsQueuedEventsAsDropped) {
  auto bus = build(small_config(2), std::make_unique<NoopAdapter>());
  rt_->shutdown();  // no drain task runs any more
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(bus->ingest_raw(raw(std::to_string(i))));
  auto counters = bus->counters();
  EXPECT_EQ(counters->dropped(), 0u);
  bus.reset();
  EXPECT_EQ(counters->dropped(), 10u);
  EXPECT_EQ(counters->lost(), 10u);
}

TEST_F(BusTest, BlockingCallsRefuseRuntimeThreads) {
  auto bus = build(small_config(1), std::make_unique<NoopAdapter>());
  EXPECT_TRUE(block_on_bus(rt_, bus->flush()));
  // From a reactor thread of the runtime itself, the wait is refused at once.
  auto inner = run(rt_, [](std::shared_ptr<rt::Runtime> rt, std::shared_ptr<EventBus> bus) -> rt::Task<AdapterResult> {
    co_return block_on_bus(rt, bus->flush());
  }(rt_, bus));
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().text, kBlockedOnRuntimeThread);
  auto polled = run(rt_, [](std::shared_ptr<rt::Runtime> rt, std::shared_ptr<EventBus> bus)
                             -> rt::Task<base::Result<ConsumeResponse, ConsumerError>> {
    co_return block_on_poll(rt, bus, ConsumeRequest{.limit = 1, .cursor = {}, .filter = {}, .ordering = {}, .shards = {}});
  }(rt_, bus));
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().kind, ConsumerErrorKind::Adapter);
}

}  // namespace
}  // namespace zav::bus
