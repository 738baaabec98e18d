#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/byte_io.h"
#include "rt/detail/asio.h"
#include "rt/task.h"
#include "zura/transport/scheduler.h"

namespace zav::zura {
namespace {

using namespace std::chrono_literals;

const base::SocketAddr kDest = base::SocketAddr::loopback_v4(5000);

QueuedPacket pkt(uint64_t stream, uint64_t n = 0) {
  std::vector<uint8_t> b(8);
  base::store_le(b.data(), n);
  return {kDest, base::Bytes(std::move(b)), stream};
}
uint64_t number(const QueuedPacket& p) { return base::load_le<uint64_t>(p.packet.data()); }

// Dequeues `n` packets and counts them per stream.
std::map<uint64_t, uint64_t> drain(FairScheduler& s, size_t n) {
  std::map<uint64_t, uint64_t> count;
  for (size_t i = 0; i < n; ++i) {
    auto p = s.dequeue();
    if (!p) break;
    ++count[p->stream_id];
  }
  return count;
}

TEST(FairScheduler, WeightedBudgetPerCycle) {
  FairScheduler s(16, 1024);
  s.register_stream(1, 1);
  s.register_stream(2, 3);
  for (uint64_t i = 0; i < 1000; ++i) {
    ASSERT_TRUE(s.enqueue(pkt(1, i)));
    ASSERT_TRUE(s.enqueue(pkt(2, i)));
  }
  EXPECT_EQ(s.pending(), 2000u);
  for (int cycle = 0; cycle < 5; ++cycle) {
    auto c = drain(s, 64);
    EXPECT_EQ(c[1], 16u) << cycle;
    EXPECT_EQ(c[2], 48u) << cycle;
  }
  EXPECT_EQ(s.pending(), 2000u - 5 * 64);
}

// Shares over many cycles for continuously backlogged streams of
// different weights, measured from the dequeue order.
TEST(FairScheduler, SharesFollowWeights) {
  const std::map<uint64_t, uint8_t> weights = {{10, 1}, {11, 2}, {12, 4}, {13, 8}, {14, 1}};
  FairScheduler s(4, 512);
  uint64_t sum = 0;
  for (auto [id, w] : weights) {
    s.register_stream(id, w);
    sum += w;
  }
  std::map<uint64_t, uint64_t> next;
  auto refill = [&] {
    for (auto [id, w] : weights)
      while (s.queue(id)->queue.approx_size() < 256) ASSERT_TRUE(s.enqueue(pkt(id, next[id]++)));
  };
  std::map<uint64_t, uint64_t> served;
  const uint64_t per_cycle = 4 * sum;
  for (int cycle = 0; cycle < 200; ++cycle) {
    refill();
    for (auto [id, n] : drain(s, per_cycle)) served[id] += n;
  }
  for (auto [id, w] : weights)
    EXPECT_EQ(served[id], 200u * 4 * w) << "stream " << id << " weight " << int(w);
}

TEST(FairScheduler, FullQueueRefusesAndEmptyYieldsNothing) {
  FairScheduler s(16, 3);
  EXPECT_FALSE(s.dequeue());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.enqueue(pkt(1, i)));
  EXPECT_FALSE(s.enqueue(pkt(1, 9)));
  EXPECT_EQ(s.pending(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    auto p = s.dequeue();
    ASSERT_TRUE(p);
    EXPECT_EQ(number(*p), i) << "per-stream order";
  }
  EXPECT_EQ(s.pending(), 0u);
  EXPECT_FALSE(s.dequeue());
}

TEST(FairScheduler, SpentStreamIsServedWhenOthersAreEmpty) {
  FairScheduler s(2, 64);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.enqueue(pkt(1, i)));
  ASSERT_TRUE(s.enqueue(pkt(2)));
  auto c = drain(s, 11);
  EXPECT_EQ(c[1], 10u);
  EXPECT_EQ(c[2], 1u);
  EXPECT_EQ(s.queue(1)->served.load(), 2u) << "10 = 2 + 2 + 2 + 2 + 2 over five cycles";
}

TEST(FairScheduler, RegistrationSetsWeights) {
  FairScheduler s(16, 8);
  s.register_stream(1, 1);
  s.register_stream(1, 5);
  EXPECT_EQ(s.queue(1)->weight.load(), 5u);
  s.register_stream(2, 0);
  EXPECT_EQ(s.queue(2)->weight.load(), 1u);
  ASSERT_TRUE(s.enqueue(pkt(3)));
  EXPECT_EQ(s.queue(3)->weight.load(), 1u) << "first enqueue creates with weight 1";
  EXPECT_EQ(s.active_streams().size(), 3u);
}

TEST(FairScheduler, SweepRemovesIdleUnreferencedQueues) {
  FairScheduler s(16, 8);
  for (uint64_t id = 1; id <= 4; ++id) s.register_stream(id, 1);
  auto held = s.queue(3);  // an enqueuer holding it right now
  for (int i = 0; i < 1023; ++i) ASSERT_FALSE(s.dequeue());
  EXPECT_EQ(s.queue_count(), 4u) << "not before the 1024th call";
  ASSERT_TRUE(s.enqueue(pkt(2)));
  auto p = s.dequeue();  // sweeps first, then serves
  ASSERT_TRUE(p);
  EXPECT_EQ(p->stream_id, 2u);
  EXPECT_EQ(s.queue_count(), 2u);
  std::vector<uint64_t> rotation = s.active_streams();
  std::sort(rotation.begin(), rotation.end());
  EXPECT_EQ(rotation, (std::vector<uint64_t>{2, 3}));
}

TEST(FairScheduler, WaitConsumesAStoredNotification) {
  auto runtime = rt::Runtime::create({.name = "sched-test", .threads = 1});
  auto s = std::make_shared<FairScheduler>(16, 8);
  ASSERT_TRUE(s->enqueue(pkt(1)));  // notifies while nobody waits
  auto woke = rt::block_on(runtime, [](std::shared_ptr<FairScheduler> s) -> rt::Task<bool> {
    using namespace rt::ops;
    rt::SteadyTimer t(co_await rt::this_task::executor, 2000ms);
    auto r = co_await (s->wait() || t.async_wait(rt::use_task));
    co_return r.index() == 0;
  }(s));
  ASSERT_TRUE(woke);
  EXPECT_TRUE(*woke);
}

// Producers on several threads, one consumer: every packet comes out
// exactly once and each stream's packets keep their order.
TEST(FairScheduler, ConcurrentProducersKeepPerStreamOrder) {
  constexpr int kProducers = 3;
  constexpr uint64_t kPerProducer = 20000;
  FairScheduler s(16, 64);
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t) {
    producers.emplace_back([&, t] {
      for (uint64_t i = 0; i < kPerProducer;) {
        // Stream t alone and a stream per (t, i % 4): creations race the sweep.
        const uint64_t id = i % 2 ? uint64_t(t) : 100 + t * 4 + i % 4;
        if (s.enqueue(pkt(id, i))) {
          ++i;
        } else {
          std::this_thread::yield();
        }
      }
      done.fetch_add(1);
    });
  }
  std::map<uint64_t, uint64_t> last;
  uint64_t got = 0;
  while (got < kProducers * kPerProducer) {
    auto p = s.dequeue();
    if (!p) {
      std::this_thread::yield();
      continue;
    }
    auto [it, fresh] = last.try_emplace(p->stream_id, number(*p));
    if (!fresh) {
      ASSERT_GT(number(*p), it->second) << "stream " << p->stream_id;
      it->second = number(*p);
    }
    ++got;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(done.load(), kProducers);
  EXPECT_FALSE(s.dequeue());
  EXPECT_EQ(s.pending(), 0u);
}

// Two consumers take turns with two producers: every packet comes out
// exactly once, none is invented, and pending returns to 0.
TEST(FairScheduler, ConcurrentConsumersTakeEachPacketOnce) {
  constexpr uint64_t kPerProducer = 20000;
  FairScheduler s(4, 32);
  std::atomic<uint64_t> taken{0};
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < kPerProducer;) {
        if (s.enqueue(pkt(t * 8 + i % 8, t * kPerProducer + i))) {
          ++i;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  std::vector<std::vector<uint64_t>> seen(2);
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&, c] {
      // Bounded: stops once everything is taken, or after far more empty
      // polls than the producers could need.
      for (uint64_t idle = 0; taken.load() < 2 * kPerProducer && idle < 50'000'000;) {
        if (auto p = s.dequeue()) {
          seen[c].push_back(number(*p));
          taken.fetch_add(1);
        } else {
          ++idle;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<uint64_t> all = seen[0];
  all.insert(all.end(), seen[1].begin(), seen[1].end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 2 * kPerProducer);
  for (uint64_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i);
  EXPECT_FALSE(s.dequeue());
  EXPECT_EQ(s.pending(), 0u);
}

}  // namespace
}  // namespace zav::zura

namespace zav::zura {
namespace {

TEST(FairSchedulerDeathTest, CapacityZeroIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(FairScheduler(16, 0), "capacity must be non-zero");
}

}  // namespace
}  // namespace zav::zura
