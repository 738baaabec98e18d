#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "zura/transport/parsed_packet.h"
#include "zura/transport/thread_local_pool.h"

namespace zav::zura {
namespace {

const std::array<uint8_t, 32> kKey = [] {
  std::array<uint8_t, 32> k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA0 + i);
  return k;
}();
constexpr uint64_t kSession = 0xFEEDFACE12345678;

uint64_t counter_of(const base::Bytes& pkt) { return ZavHeader::read(pkt.data()).nonce_counter; }

// Every test runs its pool on a thread of its own, so the thread caches
// start empty and no state leaks between tests.
template <class F>
void on_fresh_thread(F f) {
  std::thread t(f);
  t.join();
}

TEST(ThreadLocalPool, FirstBorrowMovesABatchIntoTheThreadCache) {
  on_fresh_thread([] {
    auto pool = ThreadLocalPool::create(kKey, kSession, 64);
    EXPECT_EQ(pool->shared_len(), 64u);
    {
      auto b = ThreadLocalPool::get(pool);
      EXPECT_EQ(pool->thread_cached(), 7u);
      EXPECT_EQ(pool->shared_len(), 56u);
      EXPECT_EQ(b->session_id(), kSession);
    }
    EXPECT_EQ(pool->thread_cached(), 8u);
  });
}

TEST(ThreadLocalPool, ReturnsOverflowToSharedThenDestroy) {
  on_fresh_thread([] {
    auto pool = ThreadLocalPool::create(kKey, kSession, 2);
    std::vector<ThreadLocalPooledBuilder> held;
    for (int i = 0; i < 20; ++i) held.push_back(ThreadLocalPool::acquire(pool));
    EXPECT_EQ(pool->shared_len(), 0u);
    EXPECT_EQ(pool->thread_cached(), 0u);
    // Builders made on an empty pool still draw from the session's counter.
    std::set<uint64_t> counters;
    for (auto& b : held) counters.insert(counter_of(b.build(1, 0, {}, 0)));
    EXPECT_EQ(counters.size(), 20u);
    EXPECT_EQ(*counters.rbegin(), 19u);
    held.clear();
    EXPECT_EQ(pool->thread_cached(), ThreadLocalPool::kThreadCacheCap);
    EXPECT_EQ(pool->shared_len(), 2u) << "two more fit, the last two were destroyed";
    EXPECT_EQ(counter_of(ThreadLocalPool::get(pool).build(1, 0, {}, 0)), 20u);
  });
}

TEST(ThreadLocalPool, OriginHashIsResetOnEveryBorrowAndReturn) {
  on_fresh_thread([] {
    auto pool = ThreadLocalPool::create(kKey, kSession, 1);
    {
      auto b = ThreadLocalPool::get(pool);
      b->set_origin_hash(0xDEAD);
      b->set_channel_hint(0x1234);
      EXPECT_EQ(ZavHeader::read(b.build(1, 0, {}, 0).data()).origin_hash, 0xDEADu);
    }
    auto b = ThreadLocalPool::get(pool);
    auto h = ZavHeader::read(b.build(1, 0, {}, 0).data());
    EXPECT_EQ(h.origin_hash, 0u);
  });
}

TEST(ThreadLocalPool, ReapsDeadPoolsWithin4096Operations) {
  on_fresh_thread([] {
    auto live = ThreadLocalPool::create(kKey, kSession, 4);
    {
      auto dead = ThreadLocalPool::create(kKey, kSession + 1, 4);
      { auto b = ThreadLocalPool::get(dead); }
    }
    EXPECT_EQ(ThreadLocalPool::thread_pool_entries(), 1u);
    { auto b = ThreadLocalPool::get(live); }
    EXPECT_EQ(ThreadLocalPool::thread_pool_entries(), 2u) << "the dead entry lingers for now";
    for (int i = 0; i < 2048; ++i) { auto b = ThreadLocalPool::get(live); }
    EXPECT_EQ(ThreadLocalPool::thread_pool_entries(), 1u);
  });
}

TEST(ThreadLocalPoolDeathTest, ContractViolationsAreFatal) {
  EXPECT_DEATH((void)ThreadLocalPool::create(kKey, kSession, 0), "FATAL: capacity must be non-zero");
  EXPECT_DEATH(
      {
        auto pool = ThreadLocalPool::create(kKey, kSession, 1);
        auto b = ThreadLocalPool::get(pool);
        auto moved = std::move(b);
        (void)b.build(1, 0, {}, 0);  // NOLINT(bugprone-use-after-move): the point of the test
      },
      "FATAL: BUG: PooledBuilder used after drop");
}

// Eight threads share one session's pool: every packet opens with the
// session's receive key and every counter is drawn exactly once.
TEST(ThreadLocalPool, EightThreadsDrawUniqueCountersAndEveryPacketOpens) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  auto pool = ThreadLocalPool::create(kKey, kSession, 16);
  std::vector<std::vector<base::Bytes>> sent(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const base::Bytes ev = base::Bytes::copy_from(std::string(32, static_cast<char>('a' + t)));
      for (int i = 0; i < kPerThread; ++i) {
        auto b = ThreadLocalPool::get(pool);
        sent[t].push_back(b.build(static_cast<uint64_t>(t), static_cast<uint64_t>(i),
                                  std::span(&ev, 1), 0));
        // Hand some builders to another thread's return path through shared.
        if (i % 97 == 0) {
          std::vector<ThreadLocalPooledBuilder> extra;
          for (int k = 0; k < 20; ++k) extra.push_back(ThreadLocalPool::get(pool));
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  PacketCipher rx(kKey, kSession, new_shared_counter());
  std::vector<bool> seen(kThreads * kPerThread, false);
  for (int t = 0; t < kThreads; ++t) {
    for (const auto& pkt : sent[t]) {
      auto p = ParsedPacket::parse(pkt, base::SocketAddr::loopback_v4(1));
      ASSERT_TRUE(p);
      ASSERT_EQ(p->header.stream_id, static_cast<uint64_t>(t));
      const uint64_t c = p->header.nonce_counter;
      ASSERT_LT(c, seen.size());
      ASSERT_FALSE(seen[c]) << "counter " << c << " used twice";
      seen[c] = true;
      ASSERT_TRUE(rx.decrypt_to_bytes(c, p->aad(), p->payload)) << "counter " << c;
    }
  }
  EXPECT_EQ(pool->counter()->load(), static_cast<uint64_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace zav::zura
