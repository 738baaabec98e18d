#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <latch>
#include <optional>
#include <thread>

#include "rt/bound.h"
#include "rt/detail/asio.h"
#include "rt/mpsc.h"
#include "rt/notify.h"
#include "rt/broadcast.h"
#include "rt/oneshot.h"
#include "rt/semaphore.h"
#include "rt/watch.h"
#include "rt/rt_test_util.h"

namespace zav::rt {
namespace {

using namespace testing;

TEST(Runtime, ThreadsAreNamedAndCounted) {
  auto rt = make_runtime(3, "zav-rt-named-thread-long");
  EXPECT_EQ(rt->threads(), 3u);
  // Linux keeps 15 characters of a thread name.
  EXPECT_TRUE(eventually([] { return threads_named("zav-rt-named-th") == 3; }));
  rt.reset();
  EXPECT_EQ(threads_named("zav-rt-named-th"), 0);
}

TEST(Runtime, ZeroThreadsTakesTheEnvironment) {
  const char* old = std::getenv("ZAV_RT_THREADS");
  std::string saved = old ? old : "";
  setenv("ZAV_RT_THREADS", "2", 1);
  auto rt = Runtime::create({.name = "zav-rt-env"});
  EXPECT_EQ(rt->threads(), 2u);
  if (old) {
    setenv("ZAV_RT_THREADS", saved.c_str(), 1);
  } else {
    unsetenv("ZAV_RT_THREADS");
  }
}

// Sets ZAV_RT_THREADS (or clears it, for null) for the scope.
class ThreadsEnv {
 public:
  explicit ThreadsEnv(const char* value) {
    if (const char* old = std::getenv("ZAV_RT_THREADS")) saved_ = old;
    if (value) {
      setenv("ZAV_RT_THREADS", value, 1);
    } else {
      unsetenv("ZAV_RT_THREADS");
    }
  }
  ~ThreadsEnv() {
    if (saved_) {
      setenv("ZAV_RT_THREADS", saved_->c_str(), 1);
    } else {
      unsetenv("ZAV_RT_THREADS");
    }
  }

 private:
  std::optional<std::string> saved_;
};

int first_cpu_of_this_thread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) return i;
  return -1;
}

// Built on a thread pinned to one CPU, as under `taskset -c N`: the
// runtime's reactor threads inherit the mask.
unsigned threads_built_on_one_cpu(RuntimeOptions options) {
  const int cpu = first_cpu_of_this_thread();
  unsigned threads = 0;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0) return;
    threads = Runtime::create(std::move(options))->threads();
  });
  t.join();
  return threads;
}

TEST(Runtime, DefaultThreadsFollowTheAffinityMask) {
  ASSERT_GE(first_cpu_of_this_thread(), 0);
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  const auto allowed = static_cast<unsigned>(CPU_COUNT(&mine));
  struct Case {
    const char* what;
    const char* env;
    unsigned asked;
    bool pinned;
    unsigned expected;
  };
  const Case cases[] = {
      {"the CPUs this thread may use", nullptr, 0, false, allowed},
      {"one CPU under a one-CPU mask", nullptr, 0, true, 1},
      {"an explicit count beats the mask", nullptr, 3, true, 3},
      {"the environment beats the mask", "2", 0, true, 2},
      {"an explicit count beats the environment", "2", 4, true, 4},
      {"an unreadable environment falls back to the mask", "many", 0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ThreadsEnv env(c.env);
    RuntimeOptions options{.name = "zav-rt-mask", .threads = c.asked};
    const unsigned got = c.pinned ? threads_built_on_one_cpu(options) : Runtime::create(options)->threads();
    EXPECT_EQ(got, c.expected);
  }
}

Task<std::pair<bool, Runtime*>> where_am_i() {
  auto cur = Runtime::current();
  co_return std::pair{Runtime::in_runtime(), cur.get()};
}

TEST(Runtime, KnowsWhereItRuns) {
  auto rt = make_runtime();
  EXPECT_FALSE(Runtime::in_runtime());
  EXPECT_EQ(Runtime::current(), nullptr);
  auto [inside, cur] = run(rt, where_am_i());
  EXPECT_TRUE(inside);
  EXPECT_EQ(cur, rt.get());
  // Blocking-pool threads may block, so they do not count as inside; they
  // still know their runtime.
  auto pool = spawn_blocking(rt, [] { return std::pair{Runtime::in_runtime(), Runtime::current()}; });
  auto r = pool.wait();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->first);
  EXPECT_EQ(r->second, rt);
}

Task<int> answer() { co_return 42; }

Task<std::string> block_on_from_task(std::shared_ptr<Runtime> other) {
  auto own = block_on(Runtime::current(), answer());
  auto foreign = block_on(other, answer());
  auto waited = spawn(other, answer()).wait();
  if (own || foreign || waited) co_return "not refused";
  if (own.error().kind != BlockOnErrorKind::in_runtime || foreign.error().kind != BlockOnErrorKind::in_runtime ||
      waited.error().kind != BlockOnErrorKind::in_runtime)
    co_return "wrong kind";
  co_return own.error().message;
}

TEST(Runtime, BlockOnIsRefusedOnReactorThreads) {
  auto a = make_runtime(2, "zav-rt-a");
  auto b = make_runtime(2, "zav-rt-b");
  EXPECT_EQ(run(a, block_on_from_task(b)), "cannot block on a runtime thread");
}

TEST(Runtime, BlockingPoolMayBlockOnAnyRuntime) {
  auto a = make_runtime(2, "zav-rt-a");
  auto b = make_runtime(2, "zav-rt-b");
  auto h = spawn_blocking(a, [a, b] {
    auto x = block_on(b, answer());
    auto y = block_on(a, answer());
    return (x ? *x : 0) + (y ? *y : 0);
  });
  auto r = h.wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 84);
}

TEST(Runtime, RefusesWorkOnceShutDown) {
  auto rt = make_runtime();
  rt->shutdown();
  rt->shutdown();  // idempotent
  auto r = block_on(rt, answer());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BlockOnErrorKind::cancelled);
  auto b = spawn_blocking(rt, [] { return 1; }).wait();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, BlockOnErrorKind::cancelled);
  EXPECT_TRUE(Bound<SteadyTimer>(rt).closed());
}

// What tasks block on, one of each kind of wait. The waits on `other` live on
// another runtime, which stays up.
struct Blockers {
  explicit Blockers(std::shared_ptr<Runtime> other) : other(std::move(other)) {
    held = mutex->try_lock();
    (void)full_tx.try_send(1);
    forever = std::make_shared<TaskHandle<void>>(spawn(this->other, park_forever(Tracked(far))));
    timer = std::make_shared<Bound<SteadyTimer>>(this->other);
    timer->get().expires_at(SteadyClock::time_point::max());
  }

  // Named tasks, each marking `waiting()` just before it blocks.
  std::vector<std::pair<std::string, Task<void>>> make(const std::shared_ptr<Counters>& c) {
    std::vector<std::pair<std::string, Task<void>>> ts;
    auto add = [&](std::string name, Task<void> t) { ts.emplace_back(std::move(name), std::move(t)); };
    add("notified", [](Tracked t, std::shared_ptr<Notify> n) -> Task<void> {
      t.waiting();
      co_await n->notified();
    }(Tracked(c), notify));
    add("prepared wait", [](Tracked t, std::shared_ptr<Notify> n) -> Task<void> {
      auto w = n->prepare();
      t.waiting();
      co_await w.wait();
    }(Tracked(c), notify));
    add("semaphore", [](Tracked t, std::shared_ptr<Semaphore> s) -> Task<void> {
      t.waiting();
      (void)co_await s->acquire(3);
    }(Tracked(c), sem));
    add("mutex", [](Tracked t, std::shared_ptr<AsyncMutex> m) -> Task<void> {
      t.waiting();
      (void)co_await m->lock();
    }(Tracked(c), mutex));
    auto [otx, orx] = oneshot<int>();
    oneshot_senders.push_back(std::move(otx));
    add("oneshot recv", [](Tracked t, OneshotReceiver<int> r) -> Task<void> {
      t.waiting();
      (void)co_await r.recv();
    }(Tracked(c), std::move(orx)));
    add("bounded send", [](Tracked t, mpsc::Sender<int> s) -> Task<void> {
      t.waiting();
      (void)co_await s.send(2);
    }(Tracked(c), full_tx));
    auto [utx, urx] = mpsc::unbounded<int>();
    unbounded_senders.push_back(std::move(utx));
    add("mpsc recv", [](Tracked t, mpsc::Receiver<int> r) -> Task<void> {
      t.waiting();
      (void)co_await r.recv();
    }(Tracked(c), std::move(urx)));
    add("broadcast recv", [](Tracked t, BroadcastReceiver<int> r) -> Task<void> {
      t.waiting();
      (void)co_await r.recv();
    }(Tracked(c), btx.subscribe()));
    add("watch changed", [](Tracked t, WatchReceiver<int> r) -> Task<void> {
      t.waiting();
      (void)co_await r.changed();
    }(Tracked(c), wtx.subscribe()));
    add("sleep", [](Tracked t) -> Task<void> {
      t.waiting();
      co_await sleep(Duration::never());
    }(Tracked(c)));
    add("interval tick", [](Tracked t) -> Task<void> {
      Interval iv(Duration::from_secs(3600));
      co_await iv.tick();
      t.waiting();
      co_await iv.tick();
    }(Tracked(c)));
    add("join", [](Tracked t, std::shared_ptr<TaskHandle<void>> h) -> Task<void> {
      t.waiting();
      (void)co_await h->join();
    }(Tracked(c), forever));
    add("bound timer elsewhere", [](Tracked t, std::shared_ptr<Bound<SteadyTimer>> b) -> Task<void> {
      t.waiting();
      (void)co_await b->async([](auto& io, auto h) { io.async_wait(std::move(h)); });
      co_await sleep(Duration::never());
    }(Tracked(c), timer));
    add("blocking join", [](Tracked t) -> Task<void> {
      t.waiting();
      co_await spawn_blocking([] { std::this_thread::sleep_for(200ms); }).join();
    }(Tracked(c)));
    add("race", [](Tracked t, std::shared_ptr<Notify> n) -> Task<void> {
      t.waiting();
      (void)co_await race(n->notified(), sleep(Duration::never()));
    }(Tracked(c), notify));
    return ts;
  }

  std::shared_ptr<Runtime> other;
  std::shared_ptr<Counters> far = counters();
  std::shared_ptr<Notify> notify = std::make_shared<Notify>();
  std::shared_ptr<Semaphore> sem = std::make_shared<Semaphore>(0);
  std::shared_ptr<AsyncMutex> mutex = std::make_shared<AsyncMutex>();
  std::optional<MutexGuard> held;
  std::vector<OneshotSender<int>> oneshot_senders;
  std::vector<mpsc::UnboundedSender<int>> unbounded_senders;
  std::pair<mpsc::Sender<int>, mpsc::Receiver<int>> full = mpsc::bounded<int>(1);
  mpsc::Sender<int>& full_tx = full.first;
  BroadcastSender<int> btx = broadcast<int>(4).first;
  WatchSender<int> wtx = watch<int>(0).first;
  std::shared_ptr<TaskHandle<void>> forever;
  std::shared_ptr<Bound<SteadyTimer>> timer;
};

TEST(Runtime, AbortReachesATaskBlockedInEachPrimitive) {
  auto rt = make_runtime(2, "zav-rt-abort");
  Blockers b(make_runtime(2, "zav-rt-other"));
  auto c = counters();
  for (auto& [name, task] : b.make(c)) {
    SCOPED_TRACE(name);
    int before = c->waiting.load();
    auto h = spawn(rt, std::move(task));
    ASSERT_TRUE(eventually([&] { return c->waiting.load() == before + 1; }));
    std::this_thread::sleep_for(2ms);  // let it reach the wait proper
    EXPECT_FALSE(h.is_finished());
    h.abort();
    Watchdog wd("abort " + name);
    auto r = h.wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, BlockOnErrorKind::cancelled);
  }
  // Every frame is gone; each was built (and counted) before it ran.
  EXPECT_EQ(c->live.load(), 0);
}

// All of them at once: shutdown aborts them, destroys their frames and
// returns.
TEST(Runtime, ShutdownAbortsTasksBlockedInEveryPrimitive) {
  auto rt = make_runtime(2, "zav-rt-stop");
  Blockers b(make_runtime(2, "zav-rt-other"));
  auto c = counters();
  std::vector<TaskHandle<void>> tasks;
  for (auto& [name, task] : b.make(c)) tasks.push_back(spawn(rt, std::move(task)));
  const int n = static_cast<int>(tasks.size());
  ASSERT_TRUE(eventually([&] { return c->waiting.load() == n; }));
  std::this_thread::sleep_for(20ms);
  {
    Watchdog wd("shutdown");
    rt->shutdown();
  }
  EXPECT_EQ(c->live.load(), 0);
  for (auto& t : tasks) {
    EXPECT_TRUE(t.is_finished());
    auto r = t.wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, BlockOnErrorKind::cancelled);
  }
  EXPECT_EQ(b.far->live.load(), 1);  // the other runtime's task is untouched
}

TEST(Runtime, BlockOnEndsWhenTheRuntimeShutsDown) {
  auto rt = make_runtime(2, "zav-rt-bo");
  auto c = counters();
  std::thread stopper([rt, c] {
    eventually([&] { return c->waiting.load() == 1; });
    rt->shutdown();
  });
  Watchdog wd("block_on during shutdown");
  auto r = block_on(rt, park_forever(Tracked(c)));
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BlockOnErrorKind::cancelled);
  EXPECT_EQ(c->live.load(), 0);
}

TEST(Runtime, ReleasingTheLastReferenceAbortsItsTasks) {
  auto c = counters();
  auto rt = make_runtime(2, "zav-rt-last");
  spawn(rt, park_forever(Tracked(c))).detach();
  ASSERT_TRUE(eventually([&] { return c->waiting.load() == 1; }));
  {
    Watchdog wd("release");
    rt.reset();
  }
  EXPECT_EQ(c->live.load(), 0);
  EXPECT_EQ(threads_named("zav-rt-last"), 0);
}

// Dropping a runtime from inside a runtime thread must not join (it could be
// joining itself); it stops in the background. Each victim below runs a
// blocking job that only the test can release, after the drop returned: a
// drop that waited for the victim's threads would never return.
void hold_until_released(const std::shared_ptr<Runtime>& rt, std::shared_ptr<std::latch> release) {
  spawn_blocking(rt, [release] { release->wait(); }).detach();
}

Task<void> drop_runtime(std::shared_ptr<Runtime> victim) {
  victim.reset();
  co_return;
}

TEST(Runtime, ReleasedInsideAnotherRuntimeStopsInTheBackground) {
  auto c = counters();
  auto release = std::make_shared<std::latch>(1);
  auto host = make_runtime(2, "zav-rt-host");
  auto victim = make_runtime(2, "zav-rt-victim");
  spawn(victim, park_forever(Tracked(c))).detach();
  hold_until_released(victim, release);
  ASSERT_TRUE(eventually([&] { return c->waiting.load() == 1; }));
  run(host, drop_runtime(std::move(victim)));
  release->count_down();
  EXPECT_TRUE(eventually([&] { return c->live.load() == 0 && threads_named("zav-rt-victim") == 0; }));
}

Task<void> drop_own_runtime(std::shared_ptr<std::shared_ptr<Runtime>> slot, std::shared_ptr<std::atomic<bool>> done) {
  slot->reset();
  done->store(true);
  co_return;
}

TEST(Runtime, ReleasedInsideItselfStopsInTheBackground) {
  auto release = std::make_shared<std::latch>(1);
  auto slot = std::make_shared<std::shared_ptr<Runtime>>(make_runtime(2, "zav-rt-self"));
  auto done = std::make_shared<std::atomic<bool>>(false);
  hold_until_released(*slot, release);
  spawn(*slot, drop_own_runtime(slot, done)).detach();
  EXPECT_TRUE(eventually([&] { return done->load(); }));
  release->count_down();
  EXPECT_TRUE(eventually([&] { return threads_named("zav-rt-self") == 0; }));
}

TEST(Runtime, ReleasedOnItsBlockingPoolStopsInTheBackground) {
  auto release = std::make_shared<std::latch>(1);
  auto slot = std::make_shared<std::shared_ptr<Runtime>>(make_runtime(2, "zav-rt-pool"));
  auto done = std::make_shared<std::atomic<bool>>(false);
  hold_until_released(*slot, release);
  spawn_blocking(*slot, [slot, done] {
    slot->reset();
    done->store(true);
  }).detach();
  EXPECT_TRUE(eventually([&] { return done->load(); }));
  release->count_down();
  EXPECT_TRUE(eventually([&] { return threads_named("zav-rt-pool") == 0; }));
}

TEST(Runtime, ShutdownWaitsForRunningBlockingJobs) {
  auto rt = make_runtime();
  std::atomic<bool> finished{false};
  std::latch started(1);
  auto h = spawn_blocking(rt, [&] {
    started.count_down();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  started.wait();
  {
    Watchdog wd("shutdown");
    rt->shutdown();
  }
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(h.wait());
}

TEST(BlockingPool, GrowsOnDemand) {
  // Eight jobs that can only finish together: a fixed pool smaller than
  // eight would deadlock here.
  auto rt = make_runtime(1);
  std::latch all(8);
  std::vector<TaskHandle<bool>> hs;
  for (int i = 0; i < 8; ++i) {
    hs.push_back(spawn_blocking(rt, [&all] {
      all.arrive_and_wait();
      return true;
    }));
  }
  Watchdog wd("pool growth");
  for (auto& h : hs) EXPECT_TRUE(h.wait());
}

TEST(BlockingPool, RespectsItsCapAndRetiresIdleThreads) {
  auto rt = make_runtime(1, "zav-rt-cap", {.max_blocking_threads = 2, .blocking_keep_alive = ms(50)});
  std::atomic<int> running{0}, peak{0};
  std::vector<TaskHandle<void>> hs;
  for (int i = 0; i < 6; ++i) {
    hs.push_back(spawn_blocking(rt, [&] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(10ms);
      --running;
    }));
  }
  for (auto& h : hs) EXPECT_TRUE(h.wait());
  EXPECT_LE(peak.load(), 2);
  EXPECT_GE(peak.load(), 1);
  // One reactor thread stays; the pool's threads retire once idle.
  EXPECT_TRUE(eventually([] { return threads_named("zav-rt-cap") == 1; }));
}

TEST(BlockingPool, ReportsPanicsAndDropsAbortedJobs) {
  auto rt = make_runtime(1, "zav-rt-pj", {.max_blocking_threads = 1});
  std::latch release(1);
  auto blocker = spawn_blocking(rt, [&] { release.wait(); });
  bool ran = false;
  auto queued = spawn_blocking(rt, [&] { ran = true; });
  queued.abort();
  auto q = queued.wait();  // cancelled at once, without waiting for the pool
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().kind, BlockOnErrorKind::cancelled);
  release.count_down();
  EXPECT_TRUE(blocker.wait());
  auto boom = spawn_blocking(rt, []() -> int { throw std::runtime_error("boom"); });
  auto b = boom.wait();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, BlockOnErrorKind::panic);
  EXPECT_EQ(b.error().message, "boom");
  rt->shutdown();
  EXPECT_FALSE(ran);
}

TEST(BlockingPool, SpawnOutsideAnyRuntimeIsCancelled) {
  auto r = spawn_blocking([] { return 1; }).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BlockOnErrorKind::cancelled);
}

}  // namespace
}  // namespace zav::rt
