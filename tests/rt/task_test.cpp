#include <random>

#include "rt/notify.h"
#include "rt/time.h"
#include "rt/rt_test_util.h"

namespace zav::rt {
namespace {

using namespace testing;

class TaskTest : public ::testing::Test {
 protected:
  std::shared_ptr<Runtime> rt = make_runtime(2, "zav-rt-task");
};

Task<int> value(int v) { co_return v; }
Task<void> nothing() { co_return; }
Task<int> boom() {
  co_await sleep(ms(1));
  throw std::runtime_error("boom");
}
Task<void> flag_after(std::shared_ptr<std::atomic<bool>> f, Duration d) {
  co_await sleep(d);
  f->store(true);
}

TEST_F(TaskTest, JoinYieldsValueVoidOrPanic) {
  struct Joined {
    bool ok_int, ok_void;
    JoinError panic;
  };
  auto j = run(rt, []() -> Task<Joined> {
    auto ex = co_await this_task::executor;
    auto a = co_await spawn(ex, value(7)).join();
    auto b = co_await spawn(ex, nothing()).join();
    auto c = co_await spawn(ex, boom()).join();
    co_return Joined{a && *a == 7, b.has_value(), c ? JoinError{} : c.error()};
  }());
  EXPECT_TRUE(j.ok_int);
  EXPECT_TRUE(j.ok_void);
  EXPECT_EQ(j.panic.kind, JoinErrorKind::panic);
  EXPECT_EQ(j.panic.message, "boom");
}

TEST_F(TaskTest, WaitFromAPlainThread) {
  EXPECT_EQ(spawn(rt, value(3)).wait().value(), 3);
  auto r = spawn(rt, boom()).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BlockOnErrorKind::panic);
}

TEST_F(TaskTest, AbortReachesASuspendedTaskAndDestroysItsFrame) {
  auto c = counters();
  auto h = spawn(rt, park_forever(Tracked(c)));
  ASSERT_TRUE(eventually([&] { return c->waiting.load() == 1; }));
  EXPECT_FALSE(h.is_finished());
  h.abort();
  auto r = h.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BlockOnErrorKind::cancelled);
  EXPECT_EQ(c->live.load(), 0);
  EXPECT_TRUE(h.is_finished());
}

TEST_F(TaskTest, DroppingTheHandleAbortsUnlessDetached) {
  auto c = counters();
  spawn(rt, park_forever(Tracked(c)));  // handle dropped at once
  EXPECT_TRUE(eventually([&] { return c->live.load() == 0; }));

  auto done = std::make_shared<std::atomic<bool>>(false);
  spawn(rt, flag_after(done, ms(5))).detach();
  EXPECT_TRUE(eventually([&] { return done->load(); }));
}

TEST_F(TaskTest, AbortBeforeTheTaskRunsSkipsItsBody) {
  for (int i = 0; i < 200; ++i) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto h = spawn(rt, [](std::shared_ptr<std::atomic<bool>> r) -> Task<void> {
      r->store(true);
      co_return;
    }(ran));
    h.abort();
    auto res = h.wait();
    // Either the body ran to completion before the abort landed, or it
    // never ran at all.
    EXPECT_EQ(res.has_value(), ran->load());
  }
}

TEST_F(TaskTest, CancellingAJoinLeavesTheTaskAndItsOutcome) {
  auto go = std::make_shared<Notify>();
  auto r = run(rt, [](std::shared_ptr<Notify> go) -> Task<int> {
    auto ex = co_await this_task::executor;
    auto h = spawn(ex, [](std::shared_ptr<Notify> go) -> Task<int> {
      co_await go->notified();
      co_return 9;
    }(go));
    auto early = co_await timeout(ms(1), h.join());
    if (early || h.is_finished()) co_return -1;
    go->notify_one();
    auto later = co_await h.join();
    auto again = co_await h.join();
    if (again || again.error().message != "task outcome already taken") co_return -2;
    co_return later ? *later : -3;
  }(go));
  EXPECT_EQ(r, 9);
}

TEST_F(TaskTest, AnAbortedTaskCannotWaitAgain) {
  // After an abort every later wait throws at once, even if the task
  // catches the first cancellation.
  auto c = counters();
  auto h = spawn(rt, [](Tracked t) -> Task<void> {
    try {
      t.waiting();
      co_await sleep(Duration::never());
    } catch (const SystemError&) {
    }
    co_await sleep(Duration::never());
  }(Tracked(c)));
  ASSERT_TRUE(eventually([&] { return c->waiting.load() == 1; }));
  h.abort();
  auto r = h.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BlockOnErrorKind::cancelled);
  EXPECT_EQ(c->live.load(), 0);
}

TEST_F(TaskTest, TasksSpawnedFromTasksRunOnTheSameRuntime) {
  auto same = run(rt, []() -> Task<bool> {
    auto outer = Runtime::current();
    auto inner = co_await spawn(co_await this_task::executor, []() -> Task<Runtime*> {
      co_return Runtime::current().get();
    }()).join();
    co_return inner && *inner == outer.get();
  }());
  EXPECT_TRUE(same);
}

// Spawn, abort at a random moment and join, many times over: every task
// ends exactly once and every frame is destroyed.
TEST_F(TaskTest, StressSpawnAbortJoin) {
  auto c = counters();
  std::mt19937 rng(12345);
  std::printf("seed 12345\n");
  std::vector<TaskHandle<int>> hs;
  int aborted = 0;
  for (int i = 0; i < 2000; ++i) {
    hs.push_back(spawn(rt, []([[maybe_unused]] Tracked t, int i) -> Task<int> {
      if (i % 3 == 0) co_await sleep(Duration::from_micros(i % 200));
      co_return i;
    }(Tracked(c), i)));
    if (rng() % 2) {
      hs.back().abort();
      ++aborted;
    }
  }
  Watchdog wd("stress joins");
  int values = 0, cancelled = 0;
  for (int i = 0; i < 2000; ++i) {
    auto r = hs[i].wait();
    if (r) {
      EXPECT_EQ(*r, i);
      ++values;
    } else {
      EXPECT_EQ(r.error().kind, BlockOnErrorKind::cancelled);
      ++cancelled;
    }
  }
  EXPECT_EQ(values + cancelled, 2000);
  EXPECT_LE(cancelled, aborted);
  EXPECT_EQ(c->live.load(), 0);
}

}  // namespace
}  // namespace zav::rt

namespace zav::rt {
namespace {

// Handles and their tasks may outlive the runtime they ran on.
TEST(TaskLifetime, HandleReleasedAfterTheRuntimeIsGone) {
  for (int round = 0; round < 20; ++round) {
    auto rt = Runtime::create({.name = "t-life", .threads = 2});
    auto sleeper = spawn(rt, []() -> Task<int> {
      co_await sleep(base::Duration::from_secs(60));
      co_return 1;
    }());
    auto quick = spawn(rt, []() -> Task<int> { co_return 2; }());
    EXPECT_TRUE(quick.wait().has_value());
    rt->shutdown();
    rt.reset();
    sleeper.abort();
  }
}

}  // namespace
}  // namespace zav::rt

namespace zav::rt {
namespace {

TEST(TaskLifetime, SpawnRacingShutdown) {
  for (int round = 0; round < 50; ++round) {
    auto rt = Runtime::create({.name = "t-race", .threads = 2});
    std::vector<TaskHandle<void>> handles;
    std::thread spawner([&] {
      for (int i = 0; i < 200; ++i)
        handles.push_back(spawn(rt, []() -> Task<void> { co_await sleep(base::Duration::from_millis(5)); }()));
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    rt->shutdown();
    spawner.join();
    rt.reset();
    handles.clear();
  }
}

}  // namespace
}  // namespace zav::rt

namespace zav::rt {
namespace {

TEST(TaskLifetime, IntervalTaskOutlivesRuntimeRelease) {
  for (int round = 0; round < 20; ++round) {
    auto rt = Runtime::create({.name = "t-int", .threads = 2});
    auto h = spawn(rt, []() -> Task<void> {
      Interval iv(base::Duration::from_millis(1), MissedTick::Burst);
      for (;;) co_await iv.tick();
    }());
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    rt.reset();
  }
}

}  // namespace
}  // namespace zav::rt
