// The state family's handles where a C test cannot see inside: a free that
// gives up on a call parked in the handle, frees racing callers, and the
// stop on a waiting call made from inside a runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ffi/stream.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "zav/zav.h"

namespace zav::ffi {
namespace {

// Waits, bounded, until `h` counts `n` calls inside.
template <class G>
bool wait_in_use(G* h, uint32_t n) {
  for (int i = 0; i < 60000; ++i) {
    if (h->in_use() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

struct Log {
  ZavPelox* manager = zav_pelox_new(nullptr);
  ZavPeloxFile* file = nullptr;
  explicit Log(const char* name) { EXPECT_EQ(zav_pelox_open_file(manager, name, nullptr, &file), 0); }
  ~Log() {
    zav_pelox_file_free(file);
    zav_pelox_free(manager);
  }
};

TEST(StateHandles, FreeGivesUpOnAParkedTailWhichStillCompletes) {
  Log log("parked");
  ZavPeloxTail* tail = nullptr;
  ASSERT_EQ(zav_pelox_file_tail(log.file, 0, &tail), 0);
  auto* h = guarded<StreamHandle>(tail);
  int32_t rc = -100;
  std::string got;
  std::thread parked([&] {
    char* json = nullptr;
    size_t len = 0;
    rc = zav_pelox_tail_next(tail, 0, &json, &len);
    if (json != nullptr) got.assign(json, len);
    zav_free_string(json);
  });
  ASSERT_TRUE(wait_in_use(h, 1));
  auto start = std::chrono::steady_clock::now();
  zav_pelox_tail_free(tail);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_FALSE(h->payload_gone());
  uint64_t seq = 0;
  ASSERT_EQ(zav_pelox_file_append(log.file, reinterpret_cast<const uint8_t*>("x"), 1, &seq), 0);
  parked.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got.rfind("{\"seq\":0,\"payload_hex\":\"78\"", 0), 0u) << got;
  // The parked call was the last to leave: it released the stream.
  EXPECT_TRUE(h->payload_gone());
  char* json = reinterpret_cast<char*>(0x1);
  size_t len = 9;
  EXPECT_EQ(zav_pelox_tail_next(tail, 0, &json, &len), -8);
  EXPECT_EQ(json, nullptr);
  EXPECT_EQ(len, 0u);
}

TEST(StateHandles, FreeRacingAppendsAndReads) {
  for (int round = 0; round < 20; ++round) {
    ZavPelox* m = zav_pelox_new(nullptr);
    ZavPeloxFile* f = nullptr;
    ASSERT_EQ(zav_pelox_open_file(m, "race", nullptr, &f), 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
          uint64_t seq = 0;
          int32_t a = zav_pelox_file_append(f, reinterpret_cast<const uint8_t*>("ab"), 2, &seq);
          char* json = nullptr;
          size_t len = 0;
          int32_t r = zav_pelox_file_read_range(f, seq, seq + 1, &json, &len);
          zav_free_string(json);
          EXPECT_TRUE(a == 0 || a == -8);
          EXPECT_TRUE(r == 0 || r == -8);
          if (a == -8 && r == -8) return;
        }
      });
    }
    go.store(true);
    zav_pelox_file_free(f);
    for (auto& c : callers) c.join();
    zav_pelox_free(m);
  }
}

TEST(StateHandles, FreeRacingTaskLists) {
  ZavPelox* m = zav_pelox_new(nullptr);
  for (int round = 0; round < 10; ++round) {
    ZavTasks* t = nullptr;
    ASSERT_EQ(zav_tasks_adapter_open(m, 7, 0, &t), 0);
    uint64_t seq = 0;
    ASSERT_EQ(zav_tasks_create(t, 1, "a", 1, &seq), 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int k = 0; k < 4; ++k) {
      callers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 100; ++i) {
          char* json = nullptr;
          size_t len = 0;
          int32_t rc = zav_tasks_list(t, "{\"order_by\":\"id_asc\"}", &json, &len);
          zav_free_string(json);
          EXPECT_TRUE(rc == 0 || rc == -8) << rc;
          if (rc == -8) return;
        }
      });
    }
    go.store(true);
    zav_tasks_adapter_free(t);
    for (auto& c : callers) c.join();
  }
  zav_pelox_free(m);
}

constexpr const char* kStateNestedLine =
    "^FATAL: the state C interface was called from inside a runtime context; aborting to avoid a "
    "nested-runtime panic crossing the C boundary\n$";

TEST(StateNestedRuntimeDeathTest, TailNextInsideARuntimeStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto inside = [] {
    Log log("nested");
    ZavPeloxTail* tail = nullptr;
    (void)zav_pelox_file_tail(log.file, 0, &tail);
    auto rt = rt::Runtime::create({.name = "host-rt", .threads = 1});
    (void)rt::block_on(rt, [](ZavPeloxTail* t) -> rt::Task<int> {
      char* json = nullptr;
      size_t len = 0;
      co_return zav_pelox_tail_next(t, 10, &json, &len);
    }(tail));
  };
  EXPECT_EXIT(inside(), ::testing::KilledBySignal(SIGABRT), kStateNestedLine);
}

// The answer that does not wait needs no runtime, so a runtime thread may
// ask for it; the waiting form stops the process there.
TEST(StateNestedRuntimeDeathTest, TokenWaitInsideARuntime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto token_wait = [](uint32_t timeout_ms) {
    ZavPelox* m = zav_pelox_new(nullptr);
    ZavTasks* t = nullptr;
    EXPECT_EQ(zav_tasks_adapter_open(m, 7, 0, &t), 0);
    uint64_t seq = 0;
    EXPECT_EQ(zav_tasks_create(t, 1, "a", 1, &seq), 0);
    EXPECT_EQ(zav_tasks_wait_for_seq(t, seq, 0), 0);
    auto rt = rt::Runtime::create({.name = "host-rt", .threads = 1});
    auto r = rt::block_on(rt, [](ZavTasks* h, uint64_t s, uint32_t ms) -> rt::Task<int> {
      co_return zav_tasks_wait_for_token(h, 7, s, ms);
    }(t, seq, timeout_ms));
    rt->shutdown();
    zav_tasks_adapter_free(t);
    zav_pelox_free(m);
    return r ? *r : -100;
  };
  EXPECT_EQ(token_wait(0), 0);
  EXPECT_EXIT((void)token_wait(1), ::testing::KilledBySignal(SIGABRT), kStateNestedLine);
}

}  // namespace
}  // namespace zav::ffi
