#include <stdexcept>

#include "rt/notify.h"
#include "rt/rt_test_util.h"

namespace zav::rt {
namespace {

using namespace testing;

class TimedWaitTest : public ::testing::Test {
 protected:
  std::shared_ptr<Runtime> rt = make_runtime(2, "zav-rt-timed");
};

TEST_F(TimedWaitTest, WokenBeforeTheDeadline) {
  auto n = std::make_shared<Notify>();
  auto r = run(rt, [](std::shared_ptr<Notify> n) -> Task<std::vector<bool>> {
    std::vector<Task<bool>> ts;
    ts.push_back(n->wait_for(Duration::from_secs(20)));
    ts.push_back([](std::shared_ptr<Notify> n) -> Task<bool> {
      n->notify_one();
      co_return true;
    }(n));
    auto woke = co_await join_all(std::move(ts));
    // The wake was taken: nothing is left stored for the next wait.
    bool left = co_await n->wait_for(ms(5));
    co_return std::vector<bool>{woke[0], left};
  }(n));
  EXPECT_EQ(r, (std::vector<bool>{true, false}));
}

TEST_F(TimedWaitTest, TimesOutAsAValueAndLeavesTheQueue) {
  auto n = std::make_shared<Notify>();
  auto r = run(rt, [](std::shared_ptr<Notify> n) -> Task<std::vector<bool>> {
    bool plain = co_await n->wait_for(ms(5));
    auto w = n->prepare();
    bool prepared = co_await w.wait_for(ms(5));
    // Neither timed-out wait is still queued, so notify_one is stored.
    n->notify_one();
    bool stored = co_await n->wait_for(Duration::never());
    co_return std::vector<bool>{plain, prepared, stored};
  }(n));
  EXPECT_EQ(r, (std::vector<bool>{false, false, true}));
}

TEST_F(TimedWaitTest, AWakeBeforeTheWaitCountsAtOnce) {
  auto n = std::make_shared<Notify>();
  auto r = run(rt, [](std::shared_ptr<Notify> n) -> Task<std::vector<bool>> {
    n->notify_one();
    bool permit = co_await n->wait_for(Duration::from_secs(20));
    auto w = n->prepare();
    n->notify_waiters();
    bool prepared = co_await w.wait_for(Duration::from_secs(20));
    co_return std::vector<bool>{permit, prepared};
  }(n));
  EXPECT_EQ(r, (std::vector<bool>{true, true}));
}

// Cancellation is not a time-out: it unwinds, and the cancelled wait leaves
// the queue so a later notify_one is stored rather than lost.
TEST_F(TimedWaitTest, CancelledWhileWaitingThrowsAndLeavesTheQueue) {
  auto n = std::make_shared<Notify>();
  auto r = run(rt, [](std::shared_ptr<Notify> n) -> Task<std::vector<bool>> {
    bool finished_after = false;
    auto body = [](std::shared_ptr<Notify> n, bool* after) -> Task<void> {
      (void)co_await n->wait_for(Duration::from_secs(20));
      *after = true;
    };
    auto cut = co_await timeout(ms(10), body(n, &finished_after));
    n->notify_one();
    bool stored = co_await n->wait_for(Duration::never());
    co_return std::vector<bool>{!cut.has_value(), finished_after, stored};
  }(n));
  EXPECT_EQ(r, (std::vector<bool>{true, false, true}));
}

TEST_F(TimedWaitTest, AbortedWaitDoesNotResumeItsTask) {
  auto n = std::make_shared<Notify>();
  auto c = counters();
  auto h = spawn(rt, [](std::shared_ptr<Notify> n, Tracked t) -> Task<void> {
    t.waiting();
    (void)co_await n->wait_for(Duration::from_secs(20));
    ADD_FAILURE() << "resumed after abort";
  }(n, Tracked(c)));
  ASSERT_TRUE(eventually([&] { return c->waiting.load() == 1; }));
  h.abort();
  Watchdog wd("aborted wait");
  EXPECT_FALSE(h.wait());
  EXPECT_TRUE(eventually([&] { return c->live.load() == 0; }));
}

// Wakes landing as timers fire, from another thread: each notify_one is
// either taken by a wait or stored for the next, never lost (a loss hangs
// the ping-pong and fails the run's limit).
TEST_F(TimedWaitTest, StressWakesRacingDeadlines) {
  auto ping = std::make_shared<Notify>();
  auto pong = std::make_shared<Notify>();
  auto timeouts = std::make_shared<std::atomic<int>>(0);
  auto peer = spawn(rt, [](std::shared_ptr<Notify> ping, std::shared_ptr<Notify> pong,
                           std::shared_ptr<std::atomic<int>> timeouts) -> Task<void> {
    for (int i = 0; i < 2000; ++i) {
      for (int tries = 0; tries < 100000; ++tries) {
        bool woke = co_await ping->wait_for(Duration::from_micros(static_cast<uint64_t>(i % 3) * 50));
        if (woke) break;
        timeouts->fetch_add(1);
      }
      pong->notify_one();
    }
  }(ping, pong, timeouts));
  run(rt, [](std::shared_ptr<Notify> ping, std::shared_ptr<Notify> pong) -> Task<void> {
    for (int i = 0; i < 2000; ++i) {
      ping->notify_one();
      bool back = co_await pong->wait_for(Duration::from_secs(20));
      if (!back) throw std::runtime_error("lost wake-up");
    }
  }(ping, pong));
  EXPECT_TRUE(peer.wait());
}

TEST_F(TimedWaitTest, UntilNotifiedYieldsTheOpOrNothing) {
  auto n = std::make_shared<Notify>();
  auto c = counters();
  auto r = run(rt, [](std::shared_ptr<Notify> n, std::shared_ptr<Counters> c) -> Task<std::vector<bool>> {
    auto value = co_await until_notified(n->prepare(), []() -> Task<int> { co_return 7; }());
    bool op_won = value && *value == 7;
    // The notification first: the op is cancelled and finished.
    auto w = n->prepare();
    n->notify_waiters();
    auto cut = co_await until_notified(std::move(w), park_forever(Tracked(c)));
    bool op_gone = !cut && c->live.load() == 0;
    co_return std::vector<bool>{op_won, op_gone};
  }(n, c));
  EXPECT_EQ(r, (std::vector<bool>{true, true}));
}

TEST_F(TimedWaitTest, UntilNotifiedPassesOnErrorsAndCancellation) {
  auto n = std::make_shared<Notify>();
  auto r = run(rt, [](std::shared_ptr<Notify> n) -> Task<std::vector<bool>> {
    bool thrown = false;
    try {
      (void)co_await until_notified(n->prepare(), []() -> Task<int> {
        throw std::runtime_error("op failed");
        co_return 0;
      }());
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    // Cancelled from outside with neither side done: it unwinds, it does
    // not report a notification.
    bool reached_end = false;
    auto body = [](std::shared_ptr<Notify> n, bool* end) -> Task<void> {
      (void)co_await until_notified(n->prepare(), sleep(Duration::never()));
      *end = true;
    };
    auto cut = co_await timeout(ms(10), body(n, &reached_end));
    co_return std::vector<bool>{thrown, !cut.has_value(), reached_end};
  }(n));
  EXPECT_EQ(r, (std::vector<bool>{true, true, false}));
}

}  // namespace
}  // namespace zav::rt
