#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "rt/notify.h"
#include "rt/detail/asio.h"
#include "rt/task.h"
#include "zura/transport/cancel_registry.h"

namespace zav::zura {
namespace {

using namespace std::chrono_literals;
using base::Duration;

class CancelRegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.name = "cancel-test", .threads = 1});
  base::ManualClock clock;
  base::ClockOverride use_clock{clock};
  CancelRegistry reg;

  // Whether a wait on `n` ends within `limit`.
  static rt::Task<bool> fires_within(std::shared_ptr<rt::Notify> n, std::chrono::milliseconds limit) {
    using namespace rt::ops;
    rt::SteadyTimer timer(co_await rt::this_task::executor, limit);
    auto r = co_await (n->notified() || timer.async_wait(rt::use_task));
    co_return r.index() == 0;
  }
  // The way a call waits: prepared, then the latch checked, then parked.
  static rt::Task<bool> latched_within(CancelRegistry* reg, uint64_t token, std::shared_ptr<rt::Notify> n,
                                       std::chrono::milliseconds limit) {
    using namespace rt::ops;
    auto wait = n->prepare();
    if (reg->is_cancelled(token)) co_return true;
    rt::SteadyTimer timer(co_await rt::this_task::executor, limit);
    auto r = co_await (wait.wait() || timer.async_wait(rt::use_task));
    co_return r.index() == 0;
  }
  bool fires(std::shared_ptr<rt::Notify> n, std::chrono::milliseconds limit = 2000ms) {
    auto r = rt::block_on(runtime, fires_within(std::move(n), limit));
    return r && *r;
  }
};

TEST_F(CancelRegistryTest, TokenZeroTouchesNothing) {
  auto n0 = reg.register_notify(0);
  EXPECT_EQ(n0, reg.register_notify(0));
  EXPECT_EQ(n0, CancelRegistry::never_firing_notify());
  reg.cancel(0);
  reg.release(0);
  EXPECT_EQ(reg.entry_count(), 0u);
  EXPECT_FALSE(fires(n0, 20ms));
}

TEST_F(CancelRegistryTest, CancelWakesAWaiterAndEarlyCancelsAreKept) {
  auto n = reg.register_notify(7);
  EXPECT_EQ(reg.register_notify(7), n) << "one notifier per token";
  auto waiter = rt::spawn(runtime, fires_within(n, 5000ms));
  reg.cancel(7);
  auto woke = waiter.wait();
  ASSERT_TRUE(woke);
  EXPECT_TRUE(*woke);

  reg.cancel(8);  // nobody registered yet: a tombstone
  EXPECT_TRUE(reg.has_entry(8));
  EXPECT_TRUE(fires(reg.register_notify(8))) << "the wait ends at once";

  reg.release(7);
  EXPECT_TRUE(reg.has_entry(7)) << "registered twice: one registration is left";
  reg.release(7);
  EXPECT_FALSE(reg.has_entry(7));
  reg.cancel(7);
  EXPECT_TRUE(reg.has_entry(7)) << "a cancel after release leaves a tombstone";
  reg.release(99);  // nothing there: nothing happens
}

TEST_F(CancelRegistryTest, OneCancelEndsEveryCallSharingTheToken) {
  auto a = reg.register_notify(5);
  auto b = reg.register_notify(5);
  // Whether the waits park before or after the cancel, both end.
  auto wa = rt::spawn(runtime, latched_within(&reg, 5, a, 5000ms));
  reg.cancel(5);
  auto wb = rt::spawn(runtime, latched_within(&reg, 5, b, 5000ms));
  auto woke_a = wa.wait();
  auto woke_b = wb.wait();
  ASSERT_TRUE(woke_a && woke_b);
  EXPECT_TRUE(*woke_a);
  EXPECT_TRUE(*woke_b);
  EXPECT_TRUE(reg.is_cancelled(5)) << "latched for a call that has yet to wait";
  reg.release(5);
  EXPECT_TRUE(reg.is_cancelled(5));
  reg.release(5);
  EXPECT_FALSE(reg.is_cancelled(5));
}

TEST_F(CancelRegistryTest, TombstonesLiveTwoMinutes) {
  reg.cancel(5);
  clock.advance(Duration::from_secs(119));
  reg.cancel(6);  // collection runs, 5 is 119 s old
  EXPECT_TRUE(reg.has_entry(5));
  clock.advance(Duration::from_millis(999));
  reg.cancel(6);
  EXPECT_TRUE(reg.has_entry(5));
  clock.advance(Duration::from_millis(1));
  reg.cancel(6);  // 120 s after the cancel, and 1 s after the last collection
  EXPECT_FALSE(reg.has_entry(5));
  EXPECT_TRUE(reg.has_entry(6));

  reg.cancel(9);
  reg.cancel(9);  // twice: the first cancel time counts
  clock.advance(Duration::from_secs(60));
  reg.cancel(9);
  clock.advance(Duration::from_secs(60));
  (void)reg.register_notify(1);
  EXPECT_FALSE(reg.has_entry(9));
}

TEST_F(CancelRegistryTest, RegisteredTokensAreNeverCollected) {
  auto n = reg.register_notify(3);
  reg.cancel(3);
  clock.advance(Duration::from_secs(3600));
  reg.cancel(4);
  EXPECT_TRUE(reg.has_entry(3));
  EXPECT_TRUE(fires(n));

  // A registration clears the cancel time: a released-and-recancelled
  // token's tombstone counts from the new cancel.
  (void)reg.register_notify(10);
  reg.cancel(10);
  reg.release(10);
  reg.cancel(10);
  clock.advance(Duration::from_secs(121));
  reg.cancel(4);
  EXPECT_FALSE(reg.has_entry(10));
}

}  // namespace
}  // namespace zav::zura
