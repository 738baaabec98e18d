#include "rt/mpsc.h"
#include "rt/notify.h"
#include "rt/rt_test_util.h"

namespace zav::rt {
namespace {

using namespace testing;

class TimeTest : public ::testing::Test {
 protected:
  std::shared_ptr<Runtime> rt = make_runtime(2, "zav-rt-time");
};

using Clock = std::chrono::steady_clock;

Task<int> after(Duration d, int v) {
  co_await sleep(d);
  co_return v;
}
Task<int> fail_after(Duration d) {
  co_await sleep(d);
  throw std::runtime_error("branch failed");
}

TEST_F(TimeTest, SleepLastsAtLeastItsDuration) {
  auto start = Clock::now();
  run(rt, sleep(ms(30)));
  EXPECT_GE(Clock::now() - start, 30ms);
  start = Clock::now();
  run(rt, sleep_until(Clock::now() + 20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
}

TEST_F(TimeTest, TimeoutYieldsTheValueOrElapsed) {
  auto ok = run(rt, timeout(Duration::from_secs(10), after(ms(1), 5)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  auto late = run(rt, timeout(ms(1), after(Duration::from_secs(10), 5)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "deadline has elapsed");
  EXPECT_TRUE(run(rt, timeout(Duration::never(), sleep(ms(1)))));
}

// An operation that answers its cancellation with a value (as every bound
// socket or timer does, with `operation_aborted`) was cut off all the same.
Task<int> answers_its_cancellation(int v) {
  try {
    co_await sleep(Duration::from_secs(10));
  } catch (const SystemError&) {
  }
  co_return v;
}

TEST_F(TimeTest, TimeoutTreatsAnAnswerToItsCancellationAsElapsed) {
  auto cut = run(rt, timeout(ms(1), answers_its_cancellation(9)));
  EXPECT_FALSE(cut);
  // A failure of the operation before the deadline propagates.
  auto thrown = run(rt, []() -> Task<std::string> {
    try {
      (void)co_await timeout(Duration::from_secs(10), fail_after(ms(1)));
      co_return "no exception";
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
  }());
  EXPECT_EQ(thrown, "branch failed");
}

// Aborting a task that waits in a time-out cancels it, even when the
// operation makes a value of the cancellation.
TEST_F(TimeTest, AbortReachesATaskWaitingInATimeout) {
  auto h = spawn(rt, []() -> Task<int> {
    auto r = co_await timeout(Duration::from_secs(10), answers_its_cancellation(1));
    co_return r ? *r : -1;
  }());
  std::this_thread::sleep_for(5ms);
  h.abort();
  auto joined = h.wait();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, BlockOnErrorKind::cancelled);
}

// Receives bounded by short deadlines while messages arrive around them:
// every message sent is received once, in order, whichever side of the
// deadline it lands on.
TEST_F(TimeTest, TimeoutsRacingArrivalsLoseNoMessage) {
  constexpr int kMessages = 300;
  auto [tx, rx] = mpsc::unbounded<int>();
  auto sender = spawn(rt, [](mpsc::UnboundedSender<int> tx) -> Task<void> {
    for (int i = 0; i < kMessages; ++i) {
      (void)tx.send(i);
      co_await sleep(Duration::from_micros(static_cast<uint64_t>((i * 37) % 300)));
    }
  }(std::move(tx)));
  auto got = run(rt, [](mpsc::Receiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> out;
    for (int spins = 0; spins < 200'000 && out.size() < kMessages; ++spins) {
      auto r = co_await timeout(Duration::from_micros(100), rx.recv());
      if (r && *r) out.push_back(**r);
    }
    co_return out;
  }(std::move(rx)));
  ASSERT_EQ(got.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got[i], i);
  (void)sender.wait();
}

// The loser of a time-out or race is a never-finishing operand: it must be
// cancelled, and its frame gone, by the time the combinator yields.
TEST_F(TimeTest, LosersAreCancelledAndGoneWhenTheCombinatorYields) {
  auto c = counters();
  auto r = run(rt, [](std::shared_ptr<Counters> c) -> Task<std::vector<int>> {
    std::vector<int> out;
    auto t = co_await timeout(ms(2), park_forever(Tracked(c)));
    out.push_back(t ? -1 : c->live.load());
    auto two = co_await race(park_forever(Tracked(c)), after(ms(1), 7));
    out.push_back(two.index() == 1 ? std::get<1>(two) : -1);
    out.push_back(c->live.load());
    auto three = co_await race(park_forever(Tracked(c)), after(ms(1), 8), park_forever(Tracked(c)));
    out.push_back(three.index() == 1 ? std::get<1>(three) : -1);
    out.push_back(c->live.load());
    co_return out;
  }(c));
  EXPECT_EQ(r, (std::vector<int>{0, 7, 0, 8, 0}));
  EXPECT_EQ(c->waiting.load(), 4);  // every loser had started
}

TEST_F(TimeTest, RaceReportsAFailingWinnerAndWaitsForVoidBranches) {
  auto r = run(rt, []() -> Task<std::string> {
    try {
      (void)co_await race(fail_after(ms(1)), after(Duration::from_secs(10), 1));
      co_return "no exception";
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
  }());
  EXPECT_EQ(r, "branch failed");
  auto v = run(rt, race(sleep(ms(1)), sleep(Duration::from_secs(10))));
  EXPECT_EQ(v.index(), 0u);
}

TEST_F(TimeTest, RaceIsCancelledAsAWhole) {
  auto c = counters();
  auto h = spawn(rt, [](std::shared_ptr<Counters> c) -> Task<void> {
    (void)co_await race(park_forever(Tracked(c)), park_forever(Tracked(c)));
  }(c));
  ASSERT_TRUE(eventually([&] { return c->waiting.load() == 2; }));
  h.abort();
  EXPECT_FALSE(h.wait());
  EXPECT_EQ(c->live.load(), 0);
}

TEST_F(TimeTest, JoinAllKeepsOrderAndCancelsTheRestOnFailure) {
  auto r = run(rt, []() -> Task<std::vector<int>> {
    std::vector<Task<int>> ts;
    for (int i = 0; i < 5; ++i) ts.push_back(after(ms(10 - 2 * i), i));  // finish in reverse
    co_return co_await join_all(std::move(ts));
  }());
  EXPECT_EQ(r, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(run(rt, join_all(std::vector<Task<int>>{})).empty());

  auto c = counters();
  auto msg = run(rt, [](std::shared_ptr<Counters> c) -> Task<std::string> {
    std::vector<Task<void>> ts;
    ts.push_back(park_forever(Tracked(c)));
    ts.push_back([]() -> Task<void> { (void)co_await fail_after(ms(2)); }());
    ts.push_back(park_forever(Tracked(c)));
    try {
      co_await join_all(std::move(ts));
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what()) + " live=" + std::to_string(c->live.load());
    }
    co_return "no exception";
  }(c));
  EXPECT_EQ(msg, "branch failed live=0");
}

TEST_F(TimeTest, IntervalBurstCatchesUpMissedTicks) {
  // Period 100 ms; a 350 ms stall misses three ticks. Burst fires them back
  // to back, so the fourth completes near 350 ms, not after 650 ms as Delay
  // would. Bounds are generous: only lower bounds are exact.
  auto elapsed = run(rt, []() -> Task<std::vector<int64_t>> {
    Interval iv(ms(100), MissedTick::Burst);
    auto start = Clock::now();
    co_await iv.tick();  // immediate
    auto first = Clock::now() - start;
    co_await sleep(ms(350));
    for (int i = 0; i < 3; ++i) co_await iv.tick();  // due at 100, 200, 300
    auto caught_up = Clock::now() - start;
    co_await iv.tick();  // due at 400
    auto next = Clock::now() - start;
    auto msf = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    co_return std::vector<int64_t>{msf(first), msf(caught_up), msf(next)};
  }());
  EXPECT_LT(elapsed[0], 100);
  EXPECT_GE(elapsed[1], 350);
  EXPECT_LT(elapsed[1], 550);
  EXPECT_GE(elapsed[2], 400);
}

TEST_F(TimeTest, IntervalDelaySleepsAfreshAfterWork) {
  auto elapsed = run(rt, []() -> Task<std::vector<int64_t>> {
    Interval iv(ms(50), MissedTick::Delay);
    auto start = Clock::now();
    co_await iv.tick();  // immediate
    auto first = Clock::now() - start;
    co_await sleep(ms(120));  // work longer than two periods
    co_await iv.tick();       // a full period after this call
    co_await iv.tick();
    auto msf = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    co_return std::vector<int64_t>{msf(first), msf(Clock::now() - start)};
  }());
  EXPECT_LT(elapsed[0], 50);
  EXPECT_GE(elapsed[1], 120 + 50 + 50);
}

TEST_F(TimeTest, CancelledTickKeepsTheSchedule) {
  // A tick cancelled at 1 ms leaves the next one due at 100 ms from the
  // start; restarting the wait would put it at 101 ms + 100 ms.
  auto ms_taken = run(rt, []() -> Task<int64_t> {
    Interval iv(ms(100));
    auto start = Clock::now();
    co_await iv.tick();
    auto cut = co_await timeout(ms(1), iv.tick());
    if (cut) co_return -1;
    co_await iv.tick();
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }());
  EXPECT_GE(ms_taken, 100);
  EXPECT_LT(ms_taken, 195);
}

}  // namespace
}  // namespace zav::rt
