// The guarded-handle protocol, the arena, and the stop on a call made from
// inside a runtime context.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "ffi/arena.h"
#include "ffi/handle.h"
#include "ffi/runtime.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "zav/zav.h"

namespace zav::ffi {
namespace {

struct Counted {
  std::atomic<int>* alive;
  explicit Counted(std::atomic<int>* a) : alive(a) { ++*alive; }
  ~Counted() { --*alive; }
};

TEST(Arena, AlignedZeroedAndDistinct) {
  std::vector<void*> seen;
  for (size_t align : {size_t{16}, size_t{64}, size_t{128}, size_t{4096}}) {
    for (size_t size : {size_t{1}, size_t{24}, size_t{200}, size_t{70000}}) {
      auto* p = static_cast<uint8_t*>(arena_allocate(size, align));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0);
      p[size - 1] = 1;
      for (void* q : seen) EXPECT_NE(q, p);
      seen.push_back(p);
    }
  }
}

TEST(Guarded, ReleaseWaitsForTheCallsInsideThenRefusesNewOnes) {
  std::atomic<int> alive{0};
  auto* h = Guarded<Counted>::make(std::make_unique<Counted>(&alive));
  auto fail = Fail<int32_t>{-1, -8};
  EXPECT_EQ(with_handle(h, fail, [](Counted&) { return 5; }), 5);
  EXPECT_EQ(with_handle(static_cast<Guarded<Counted>*>(nullptr), fail, [](Counted&) { return 5; }), -1);

  std::atomic<bool> inside{false};
  std::atomic<bool> let_go{false};
  std::thread caller([&] {
    (void)with_handle(h, fail, [&](Counted&) {
      inside = true;
      for (int i = 0; i < 100000 && !let_go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0;
    });
  });
  for (int i = 0; i < 100000 && !inside; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread releaser([&] { EXPECT_EQ(h->release(), Guarded<Counted>::Released::Now); });
  for (int i = 0; i < 100000 && !h->is_shut(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(with_handle(h, fail, [](Counted&) { return 5; }), -8);
  EXPECT_EQ(alive, 1) << "released under a running call";
  let_go = true;
  caller.join();
  releaser.join();
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(h->release(), Guarded<Counted>::Released::AlreadyReleasing);
  EXPECT_EQ(with_handle(h, fail, [](Counted&) { return 5; }), -8);
}

TEST(Guarded, AReleaseThatGivesUpLeavesItToTheLastCall) {
  std::atomic<int> alive{0};
  auto* h = Guarded<Counted>::make(std::make_unique<Counted>(&alive));
  auto entry = h->enter();
  ASSERT_TRUE(entry);
  // A short bound stands in for the five seconds.
  EXPECT_EQ(h->release(std::chrono::milliseconds(20)), Guarded<Counted>::Released::Deferred);
  EXPECT_EQ(alive, 1);
  EXPECT_EQ((**entry).alive, &alive) << "the call inside still has its payload";
  entry.reset();
  EXPECT_EQ(alive, 0);
  EXPECT_TRUE(h->payload_gone());
  EXPECT_FALSE(h->enter());
}

TEST(Guarded, FreeRacingCallersTakesThePayloadOnce) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> alive{0};
    auto* h = Guarded<Counted>::make(std::make_unique<Counted>(&alive));
    std::atomic<int> bad{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          int r = with_handle(h, Fail<int>{-1, -8}, [&](Counted& c) { return c.alive == &alive ? 1 : 0; });
          if (r == -8) break;
          if (r != 1) ++bad;
        }
      });
    }
    h->release(std::chrono::milliseconds(1));
    for (auto& c : callers) c.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(alive, 0);
  }
}

TEST(InsideRuntimeContext, SeesReactorBlockingPoolAndParkedThreads) {
  EXPECT_FALSE(inside_runtime_context());
  auto rt = rt::Runtime::create({.name = "ctx-test", .threads = 1});
  auto on_reactor = rt::block_on(rt, []() -> rt::Task<bool> { co_return inside_runtime_context(); }());
  ASSERT_TRUE(on_reactor);
  EXPECT_TRUE(*on_reactor);
  auto on_pool = rt::spawn_blocking(rt, [] { return inside_runtime_context(); }).wait();
  ASSERT_TRUE(on_pool);
  EXPECT_TRUE(*on_pool);
  {
    detail::ParkedScope parked;
    EXPECT_TRUE(inside_runtime_context());
  }
  EXPECT_FALSE(inside_runtime_context());
  rt->shutdown();
}

constexpr const char* kNestedLine =
    "^FATAL: the bus C interface was called from inside a runtime context; aborting to avoid a nested-runtime "
    "panic crossing the C boundary\n$";

TEST(NestedRuntimeDeathTest, WaitingExportsStopTheProcessWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto from_reactor = [] {
    ZavBus* b = zav_init(nullptr);
    auto rt = rt::Runtime::create({.name = "host-rt", .threads = 1});
    (void)rt::block_on(rt, [](ZavBus* bus) -> rt::Task<int> { co_return zav_flush(bus); }(b));
  };
  auto from_blocking_pool = [] {
    ZavBus* b = zav_init(nullptr);
    auto rt = rt::Runtime::create({.name = "host-rt", .threads = 1});
    (void)rt::spawn_blocking(rt, [b] { return zav_poll_ex(b, 1, nullptr, nullptr) + zav_flush(b); }).wait();
  };
  auto from_parked_thread = [] {
    ZavBus* b = zav_init(nullptr);
    detail::ParkedScope parked;
    (void)zav_shutdown(b);
  };
  EXPECT_EXIT(from_reactor(), ::testing::KilledBySignal(SIGABRT), kNestedLine);
  EXPECT_EXIT(from_blocking_pool(), ::testing::KilledBySignal(SIGABRT), kNestedLine);
  EXPECT_EXIT(from_parked_thread(), ::testing::KilledBySignal(SIGABRT), kNestedLine);
}

TEST(NestedRuntime, NonWaitingExportsWorkInsideARuntime) {
  auto rt = rt::Runtime::create({.name = "host-rt", .threads = 1});
  auto r = rt::block_on(rt, []() -> rt::Task<int> {
    ZavRedisDedup* d = zav_redis_dedup_new(4);
    int rc = zav_redis_dedup_is_duplicate(d, "x");
    zav_redis_dedup_free(d);
    uint64_t h = 0;
    rc += zav_channel_hash("a.b", &h);
    co_return rc;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  rt->shutdown();
}

}  // namespace
}  // namespace zav::ffi
