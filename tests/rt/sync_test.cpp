#include "rt/notify.h"
#include "rt/rt_test_util.h"
#include "rt/semaphore.h"

namespace zav::rt {
namespace {

using namespace testing;

class SyncTest : public ::testing::Test {
 protected:
  std::shared_ptr<Runtime> rt = make_runtime(2, "zav-rt-sync");
};

// Whether `t` completes within a short grace period (for "still waiting").
template <class T>
Task<bool> completes(Task<T> t, Duration grace = ms(20)) {
  auto r = co_await timeout(grace, std::move(t));
  co_return r.has_value();
}

TEST_F(SyncTest, NotifyOneStoresASinglePermit) {
  auto n = std::make_shared<Notify>();
  auto r = run(rt, [](std::shared_ptr<Notify> n) -> Task<std::vector<bool>> {
    n->notify_one();
    n->notify_one();  // still one permit
    bool first = co_await completes(n->notified());
    bool second = co_await completes(n->notified());
    co_return std::vector<bool>{first, second};
  }(n));
  EXPECT_EQ(r, (std::vector<bool>{true, false}));
}

// Branches of one join_all start in order, each running to its first wait
// before the next starts: that orders the waits below without sleeping.
TEST_F(SyncTest, NotifyWaitersWakesOnlyCurrentWaitersAndStoresNothing) {
  auto n = std::make_shared<Notify>();
  auto stored = run(rt, [](std::shared_ptr<Notify> n) -> Task<bool> {
    std::vector<Task<void>> ts;
    ts.push_back(n->notified());
    ts.push_back(n->notified());
    ts.push_back([](std::shared_ptr<Notify> n) -> Task<void> {
      n->notify_waiters();
      co_return;
    }(n));
    co_await join_all(std::move(ts));
    co_return co_await completes(n->notified());
  }(n));
  EXPECT_FALSE(stored);
}

TEST_F(SyncTest, PreparedWaitCountsANotificationBeforeItAwaits) {
  auto n = std::make_shared<Notify>();
  auto r = run(rt, [](std::shared_ptr<Notify> n) -> Task<std::vector<bool>> {
    auto w = n->prepare();
    n->notify_waiters();  // between checking the flag and awaiting
    bool seen = w.is_notified();
    bool woke = co_await completes(w.wait());
    // A stored permit is taken by a wait prepared later.
    n->notify_one();
    auto w2 = n->prepare();
    bool took = w2.is_notified() && co_await completes(w2.wait());
    co_return std::vector<bool>{seen, woke, took};
  }(n));
  EXPECT_EQ(r, (std::vector<bool>{true, true, true}));
}

TEST_F(SyncTest, AnUntakenNotifyOnePassesOn) {
  auto n = std::make_shared<Notify>();
  auto r = run(rt, [](std::shared_ptr<Notify> n) -> Task<std::vector<bool>> {
    std::optional<Notified> first = n->prepare();
    auto second = n->prepare();
    n->notify_one();  // goes to `first`
    bool picked = first->is_notified() && !second.is_notified();
    first.reset();    // dropped without taking it
    bool passed = second.is_notified() && co_await completes(second.wait());
    // A cancelled wait leaves the queue: the next notify_one is stored.
    bool cancelled_waited = co_await completes(n->notified());
    n->notify_one();
    bool stored = co_await completes(n->notified());
    co_return std::vector<bool>{picked, passed, cancelled_waited, stored};
  }(n));
  EXPECT_EQ(r, (std::vector<bool>{true, true, false, true}));
}

// The shutdown pattern under load: a flag set then notify_waiters, against
// waiters that prepare, check the flag and wait. A lost wake-up hangs.
TEST_F(SyncTest, StressNoLostWakeups) {
  for (int round = 0; round < 300; ++round) {
    auto n = std::make_shared<Notify>();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::vector<TaskHandle<void>> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.push_back(spawn(rt, [](std::shared_ptr<Notify> n, std::shared_ptr<std::atomic<bool>> f) -> Task<void> {
        for (;;) {
          auto w = n->prepare();
          if (f->load()) co_return;
          co_await w.wait();
        }
      }(n, flag)));
    }
    if (round % 2) std::this_thread::yield();
    flag->store(true);
    n->notify_waiters();
    Watchdog wd("lost wake-up");
    for (auto& w : waiters) ASSERT_TRUE(w.wait());
  }
}

// notify_one hand-off between two tasks, many times: each permit is seen.
TEST_F(SyncTest, StressNotifyOneHandOff) {
  auto ping = std::make_shared<Notify>();
  auto pong = std::make_shared<Notify>();
  auto peer = spawn(rt, [](std::shared_ptr<Notify> ping, std::shared_ptr<Notify> pong) -> Task<void> {
    for (int i = 0; i < 5000; ++i) {
      co_await ping->notified();
      pong->notify_one();
    }
  }(ping, pong));
  run(rt, [](std::shared_ptr<Notify> ping, std::shared_ptr<Notify> pong) -> Task<void> {
    for (int i = 0; i < 5000; ++i) {
      ping->notify_one();
      co_await pong->notified();
    }
  }(ping, pong));
  EXPECT_TRUE(peer.wait());
}

TEST_F(SyncTest, SemaphoreServesWaitersInArrivalOrder) {
  auto sem = std::make_shared<Semaphore>(0);
  auto order = run(rt, [](std::shared_ptr<Semaphore> sem) -> Task<std::vector<int>> {
    auto log = std::make_shared<std::vector<int>>();
    auto taker = [](std::shared_ptr<Semaphore> s, std::size_t n, int id,
                    std::shared_ptr<std::vector<int>> log) -> Task<void> {
      auto p = co_await s->acquire(n);
      if (p) {
        log->push_back(id);
        p->forget();
      }
    };
    std::vector<Task<void>> ts;
    ts.push_back(taker(sem, 2, 1, log));
    ts.push_back(taker(sem, 1, 2, log));
    ts.push_back([](std::shared_ptr<Semaphore> s, std::shared_ptr<std::vector<int>> log) -> Task<void> {
      s->add_permits(1);  // the head needs two: nobody moves
      log->push_back(0);
      if (s->try_acquire(1)) log->push_back(-1);  // queued waiters come first
      s->add_permits(2);
      co_return;
    }(sem, log));
    co_await join_all(std::move(ts));
    co_return *log;
  }(sem));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sem->available_permits(), 0u);
}

TEST_F(SyncTest, SemaphoreCancelledHeadUnblocksTheNext) {
  auto sem = std::make_shared<Semaphore>(1);
  auto got = run(rt, [](std::shared_ptr<Semaphore> sem) -> Task<std::vector<bool>> {
    auto head = [](std::shared_ptr<Semaphore> s) -> Task<bool> {
      auto r = co_await timeout(ms(5), s->acquire(5));
      co_return !r.has_value();
    };
    auto next = [](std::shared_ptr<Semaphore> s) -> Task<bool> {
      auto p = co_await s->acquire(1);
      co_return p.has_value();
    };
    std::vector<Task<bool>> ts;
    ts.push_back(head(sem));
    ts.push_back(next(sem));
    co_return co_await join_all(std::move(ts));
  }(sem));
  EXPECT_EQ(got, (std::vector<bool>{true, true}));
  EXPECT_EQ(sem->available_permits(), 1u);
}

TEST_F(SyncTest, SemaphorePermitsCloseAndForget) {
  Semaphore sem(3);
  {
    auto p = sem.try_acquire(2);
    ASSERT_TRUE(p);
    EXPECT_EQ(sem.available_permits(), 1u);
    auto q = sem.try_acquire(2);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().kind, SemaphoreErrorKind::no_permits);
    EXPECT_EQ(q.error().to_string(), "no permits available");
  }
  EXPECT_EQ(sem.available_permits(), 3u);
  sem.try_acquire(1)->forget();
  EXPECT_EQ(sem.available_permits(), 2u);

  auto shared = std::make_shared<Semaphore>(0);
  auto r = run(rt, [](std::shared_ptr<Semaphore> s) -> Task<std::vector<bool>> {
    auto ex = co_await this_task::executor;
    auto waiter = spawn(ex, [](std::shared_ptr<Semaphore> s) -> Task<bool> {
      auto p = co_await s->acquire();
      co_return !p && p.error().kind == SemaphoreErrorKind::closed;
    }(s));
    co_await sleep(ms(2));
    s->close();
    auto w = co_await waiter.join();
    auto later = co_await s->acquire();
    co_return std::vector<bool>{w && *w, !later && later.error().to_string() == "semaphore closed",
                                s->is_closed()};
  }(shared));
  EXPECT_EQ(r, (std::vector<bool>{true, true, true}));
}

// Tasks contending for a semaphore: never more holders than permits, and
// every permit comes back.
TEST_F(SyncTest, StressSemaphoreNeverOversubscribes) {
  auto sem = std::make_shared<Semaphore>(3);
  auto holders = std::make_shared<std::atomic<int>>(0);
  auto worst = std::make_shared<std::atomic<int>>(0);
  std::vector<TaskHandle<void>> hs;
  for (int t = 0; t < 8; ++t) {
    hs.push_back(spawn(rt, [](std::shared_ptr<Semaphore> s, std::shared_ptr<std::atomic<int>> h,
                              std::shared_ptr<std::atomic<int>> worst, int t) -> Task<void> {
      for (int i = 0; i < 300; ++i) {
        auto p = co_await s->acquire(1 + (i + t) % 2);
        int now = h->fetch_add(static_cast<int>(p->count())) + static_cast<int>(p->count());
        int w = worst->load();
        while (now > w && !worst->compare_exchange_weak(w, now)) {
        }
        if (i % 7 == 0) co_await sleep(Duration::from_micros(50));
        h->fetch_sub(static_cast<int>(p->count()));
      }
    }(sem, holders, worst, t)));
  }
  Watchdog wd("semaphore stress");
  for (auto& h : hs) EXPECT_TRUE(h.wait());
  EXPECT_LE(worst->load(), 3);
  EXPECT_EQ(sem->available_permits(), 3u);
}

TEST_F(SyncTest, MutexIsFifoAndMayBeHeldAcrossWaits) {
  auto mu = std::make_shared<AsyncMutex>();
  auto order = run(rt, [](std::shared_ptr<AsyncMutex> mu) -> Task<std::vector<int>> {
    auto log = std::make_shared<std::vector<int>>();
    std::vector<Task<void>> ts;
    ts.push_back([](std::shared_ptr<AsyncMutex> mu, std::shared_ptr<std::vector<int>> log) -> Task<void> {
      auto g = co_await mu->lock();
      co_await sleep(ms(5));  // the others queue meanwhile
      if (mu->try_lock()) log->push_back(-1);
      log->push_back(0);
    }(mu, log));
    for (int i = 1; i <= 4; ++i) {
      ts.push_back([](std::shared_ptr<AsyncMutex> mu, int i, std::shared_ptr<std::vector<int>> log) -> Task<void> {
        auto g = co_await mu->lock();
        co_await sleep(ms(1));  // held across a wait
        log->push_back(i);
      }(mu, i, log));
    }
    co_await join_all(std::move(ts));
    if (!mu->try_lock()) log->push_back(-2);
    co_return *log;
  }(mu));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(SyncTest, StressMutexExcludes) {
  auto mu = std::make_shared<AsyncMutex>();
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto breaches = std::make_shared<std::atomic<int>>(0);
  std::vector<TaskHandle<void>> hs;
  for (int t = 0; t < 6; ++t) {
    hs.push_back(spawn(rt, [](std::shared_ptr<AsyncMutex> mu, std::shared_ptr<std::atomic<int>> in,
                              std::shared_ptr<std::atomic<int>> breaches) -> Task<void> {
      for (int i = 0; i < 500; ++i) {
        auto g = co_await mu->lock();
        if (in->fetch_add(1) != 0) breaches->fetch_add(1);
        if (i % 50 == 0) co_await sleep(Duration::from_micros(20));
        in->fetch_sub(1);
      }
    }(mu, inside, breaches)));
  }
  Watchdog wd("mutex stress");
  for (auto& h : hs) EXPECT_TRUE(h.wait());
  EXPECT_EQ(breaches->load(), 0);
}

}  // namespace
}  // namespace zav::rt
