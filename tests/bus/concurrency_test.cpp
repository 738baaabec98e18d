// Producers, pollers and flushes racing shutdown; meant to run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "bus/blocking.h"
#include "bus/event_bus.h"
#include "bus_test_util.h"

namespace zav::bus {
namespace {

using namespace testing;

TEST(Concurrency, EveryAcceptedEventReachesTheAdapterExactlyOnce) {
  auto rt = small_runtime("conc");
  auto rec = std::make_shared<RecordingAdapter::Shared>();
  EventBusConfig c = small_config(4);
  c.ring_buffer_capacity = 1 << 16;  // no eviction: every accepted event must arrive
  auto bus = run(rt, EventBus::create_with_adapter(c, std::make_unique<RecordingAdapter>(rec))).value();

  constexpr int kThreads = 8;
  constexpr int kPerThread = 4000;
  std::vector<std::vector<std::string>> accepted(kThreads);
  std::vector<int> refused(kThreads, 0);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string p = std::to_string(t) + "-" + std::to_string(i);
        if (i % 5 == 0) {
          std::vector<RawEvent> list{raw(p + "a"), raw(p + "b")};
          size_t n = bus->ingest_raw_batch(std::move(list));
          if (n == 2) {
            accepted[t].push_back(p + "a");
            accepted[t].push_back(p + "b");
          } else {
            EXPECT_EQ(n, 0u) << "a batch is all or nothing here";
            ++refused[t];
          }
          continue;
        }
        auto r = bus->ingest_raw(raw(p));
        if (r) {
          accepted[t].push_back(p);
        } else {
          EXPECT_EQ(r.error().kind, IngestionErrorKind::ShuttingDown);
          ++refused[t];
        }
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return bus->stats().events_ingested > 2000; }));
  auto down = block_on_bus(rt, bus->shutdown_via_ref());
  for (auto& p : producers) p.join();
  ASSERT_TRUE(down) << down.error().to_string();

  std::map<std::string, int> delivered;
  for (const auto& b : rec->accepted())
    for (const auto& e : b->events) ++delivered[std::string(e.raw.as_string_view())];
  size_t total = 0;
  for (const auto& list : accepted) {
    for (const auto& p : list) {
      auto it = delivered.find(p);
      ASSERT_NE(it, delivered.end()) << p << " was accepted but never delivered";
      EXPECT_EQ(it->second, 1) << p;
      delivered.erase(it);
    }
    total += list.size();
  }
  EXPECT_TRUE(delivered.empty()) << delivered.size() << " delivered events were never accepted";
  BusStats s = bus->stats();
  EXPECT_EQ(s.events_ingested, total);
  EXPECT_EQ(s.events_dropped, 0u) << "refusals during shutdown move no counter";
  EXPECT_EQ(s.events_dispatched, total);
  int refusals = 0;
  for (int r : refused) refusals += r;
  EXPECT_GT(refusals + static_cast<int>(total), 0);
}

TEST(Concurrency, PollsAndFlushesBesideProducers) {
  auto rt = small_runtime("conc2");
  auto mem = std::make_shared<MemoryAdapter>();
  struct Shared : Adapter {
    std::shared_ptr<MemoryAdapter> m;
    explicit Shared(std::shared_ptr<MemoryAdapter> m) : m(std::move(m)) {}
    Task<AdapterResult> init() override { return m->init(); }
    Task<AdapterResult> on_batch(std::shared_ptr<const Batch> b) override { return m->on_batch(std::move(b)); }
    Task<AdapterResult> flush() override { return m->flush(); }
    Task<AdapterResult> shutdown() override { return m->shutdown(); }
    Task<base::Result<ShardPollResult, AdapterError>> poll_shard(uint16_t s, std::optional<std::string> f,
                                                                 size_t l) override {
      return m->poll_shard(s, std::move(f), l);
    }
    std::string_view name() const override { return "shared-memory"; }
    Task<bool> is_healthy() override { return m->is_healthy(); }
  };
  EventBusConfig c = small_config(3);
  c.ring_buffer_capacity = 1 << 15;
  c.batch.max_delay = base::Duration::from_millis(1);
  auto bus = run(rt, EventBus::create_with_adapter(c, std::make_unique<Shared>(mem))).value();
  std::atomic<bool> stop{false};
  std::atomic<int> ingested{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i)
        if (bus->ingest_raw(raw(R"({"t":)" + std::to_string(t) + "}"))) ++ingested;
    });
  threads.emplace_back([&] {
    while (!stop) EXPECT_TRUE(block_on_bus(rt, bus->flush()));
  });
  size_t polled = 0;
  threads.emplace_back([&] {
    std::optional<std::string> cursor;
    while (!stop) {
      ConsumeRequest r;
      r.limit = 50;
      r.cursor = cursor;
      r.filter = Filter::deserialize(R"({"$not":{"path":"t","value":9}})").value();
      auto resp = block_on_poll(rt, bus, std::move(r));
      ASSERT_TRUE(resp);
      polled += resp->events.size();
      cursor = resp->next_id;
    }
  });
  for (int t = 0; t < 3; ++t) threads[t].join();
  ASSERT_TRUE(block_on_bus(rt, bus->flush()));
  stop = true;
  threads[3].join();
  threads[4].join();
  ASSERT_TRUE(block_on_bus(rt, bus->shutdown_via_ref()));
  size_t stored = mem->size(0) + mem->size(1) + mem->size(2);
  EXPECT_EQ(stored, static_cast<size_t>(ingested.load()));
  EXPECT_LE(polled, stored);
}

}  // namespace
}  // namespace zav::bus
