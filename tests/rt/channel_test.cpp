#include <map>

#include "rt/broadcast.h"
#include "rt/mpsc.h"
#include "rt/oneshot.h"
#include "rt/rt_test_util.h"
#include "rt/watch.h"

namespace zav::rt {
namespace {

using namespace testing;

class ChannelTest : public ::testing::Test {
 protected:
  std::shared_ptr<Runtime> rt = make_runtime(2, "zav-rt-chan");
};

template <class T>
Task<bool> pending(Task<T> t) {
  auto r = co_await timeout(ms(20), std::move(t));
  co_return !r.has_value();
}

TEST_F(ChannelTest, OneshotDeliversOrReportsTheOtherSideGone) {
  {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::empty);
    ASSERT_TRUE(tx.send("hi"));
    EXPECT_EQ(run(rt, rx.recv()).value(), "hi");
    EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::closed);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    auto r = run(rt, rx.recv());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "channel closed");
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send(5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value, 5);  // handed back
  }
}

TEST_F(ChannelTest, OneshotRecvCancelledLeavesTheValue) {
  auto [tx, rx] = oneshot<int>();
  auto r = run(rt, [](OneshotReceiver<int> rx, OneshotSender<int> tx) -> Task<int> {
    if (!co_await pending(rx.recv())) co_return -1;
    (void)tx.send(4);
    auto v = co_await rx.recv();
    co_return v ? *v : -2;
  }(std::move(rx), std::move(tx)));
  EXPECT_EQ(r, 4);
}

TEST_F(ChannelTest, BoundedKeepsOrderAndCapacity) {
  auto [tx, rx] = mpsc::bounded<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, TrySendErrorKind::full);
  EXPECT_EQ(full.error().value, 3);
  EXPECT_EQ(full.error().to_string(), "channel full");
  auto r = run(rt, [](mpsc::Sender<int> tx, mpsc::Receiver<int> rx) -> Task<std::vector<int>> {
    // A send into a full channel waits until a receive makes room.
    bool blocked = co_await pending(tx.send(3));
    std::vector<int> got;
    got.push_back(blocked ? 0 : -1);
    std::vector<Task<void>> ts;
    ts.push_back([](mpsc::Sender<int> tx) -> Task<void> {
      (void)co_await tx.send(3);
      (void)co_await tx.send(4);
    }(tx));
    ts.push_back([](mpsc::Receiver<int>* rx, std::vector<int>* got) -> Task<void> {
      for (int i = 0; i < 4; ++i) got->push_back(*co_await rx->recv());
    }(&rx, &got));
    co_await join_all(std::move(ts));
    co_return got;
  }(tx, std::move(rx)));
  EXPECT_EQ(r, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(ChannelTest, ClosesWhenTheLastSenderGoesAfterDraining) {
  auto [tx, rx] = mpsc::unbounded<int>();
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx2.send(2));
  { auto a = std::move(tx); }
  EXPECT_FALSE(tx2.is_closed());
  { auto b = std::move(tx2); }
  auto r = run(rt, [](mpsc::Receiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    got.push_back(rx.try_recv().error().kind == RecvErrorKind::closed ? 0 : -1);
    co_return got;
  }(std::move(rx)));
  EXPECT_EQ(r, (std::vector<int>{1, 2, 0}));
}

TEST_F(ChannelTest, ReceiverCloseAndDropHandMessagesBack) {
  {
    auto [tx, rx] = mpsc::bounded<int>(4);
    ASSERT_TRUE(tx.try_send(1));
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    auto t = tx.try_send(2);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, TrySendErrorKind::closed);
    EXPECT_EQ(t.error().value, 2);
    auto s = run(rt, tx.send(3));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().value, 3);
    EXPECT_EQ(rx.try_recv().value(), 1);  // queued before the close
    EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::closed);
  }
  {
    // A sender waiting for room is released when the receiver goes.
    auto [tx, rx] = mpsc::bounded<std::string>(1);
    ASSERT_TRUE(tx.try_send("a"));
    auto waiting = spawn(rt, tx.send("b"));
    std::this_thread::sleep_for(5ms);
    { auto gone = std::move(rx); }
    auto r = waiting.wait();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().value, "b");
  }
  {
    auto [tx, rx] = mpsc::unbounded<int>();
    { auto gone = std::move(rx); }
    auto r = tx.send(7);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value, 7);
  }
}

// A receive that loses a race must not eat the message it was woken for:
// a loop racing recv against a short timer receives every message.
TEST_F(ChannelTest, StressRecvRacingATimerLosesNothing) {
  auto [tx, rx] = mpsc::bounded<int>(8);
  constexpr int kCount = 3000;
  auto producer = spawn(rt, [](mpsc::Sender<int> tx) -> Task<void> {
    for (int i = 0; i < kCount; ++i) {
      (void)co_await tx.send(i);
      if (i % 64 == 0) co_await sleep(Duration::from_micros(100));
    }
  }(std::move(tx)));
  auto got = run(rt, [](mpsc::Receiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto r = co_await race(rx.recv(), sleep(Duration::from_micros(50)));
      if (r.index() == 1) continue;
      auto v = std::get<0>(std::move(r));
      if (!v) break;
      got.push_back(*v);
    }
    co_return got;
  }(std::move(rx)));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
  EXPECT_TRUE(producer.wait());
}

// Producers on several threads: every message arrives, and each producer's
// messages arrive in the order sent.
TEST_F(ChannelTest, StressManyProducersKeepTheirOrder) {
  auto [tx, rx] = mpsc::bounded<std::pair<int, int>>(16);
  constexpr int kProducers = 4, kEach = 1000;
  std::vector<TaskHandle<void>> ps;
  for (int p = 0; p < kProducers; ++p) {
    ps.push_back(spawn(rt, [](mpsc::Sender<std::pair<int, int>> tx, int p) -> Task<void> {
      for (int i = 0; i < kEach; ++i) {
        if (i % 3 == 0) {
          // A refused try_send hands the message back for a waiting send.
          auto r = tx.try_send({p, i});
          if (!r) (void)co_await tx.send(std::move(r.error().value));
        } else {
          (void)co_await tx.send({p, i});
        }
      }
    }(tx, p)));
  }
  { auto drop = std::move(tx); }
  auto ok = run(rt, [](mpsc::Receiver<std::pair<int, int>> rx) -> Task<int> {
    std::map<int, int> next;
    int n = 0;
    while (auto m = co_await rx.recv()) {
      if (next[m->first] != m->second) co_return -1;
      ++next[m->first];
      ++n;
    }
    co_return n;
  }(std::move(rx)));
  EXPECT_EQ(ok, kProducers * kEach);
  for (auto& p : ps) EXPECT_TRUE(p.wait());
}

TEST_F(ChannelTest, UnboundedSendFromPlainThreads) {
  auto [tx, rx] = mpsc::unbounded<int>();
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; ++t) {
    ts.emplace_back([tx, t] {
      for (int i = 0; i < 1000; ++i) (void)tx.send(t * 1000 + i);
    });
  }
  for (auto& t : ts) t.join();
  { auto drop = std::move(tx); }
  auto sum = run(rt, [](mpsc::Receiver<int> rx) -> Task<long> {
    long s = 0;
    while (auto v = co_await rx.recv()) s += *v;
    co_return s;
  }(std::move(rx)));
  EXPECT_EQ(sum, 3000L * 2999 / 2);
}

TEST_F(ChannelTest, BroadcastGivesEveryReceiverEveryMessage) {
  auto [tx, rx1] = broadcast<int>(8);
  auto rx2 = tx.subscribe();
  ASSERT_EQ(tx.send(1).value(), 2u);
  auto rx3 = tx.subscribe();  // sees only what comes after
  ASSERT_EQ(tx.send(2).value(), 3u);
  auto r = run(rt, [](BroadcastReceiver<int> a, BroadcastReceiver<int> b, BroadcastReceiver<int> c)
                       -> Task<std::vector<int>> {
    std::vector<int> got;
    for (int i = 0; i < 2; ++i) got.push_back(*co_await a.recv());
    for (int i = 0; i < 2; ++i) got.push_back(*co_await b.recv());
    got.push_back(*co_await c.recv());
    got.push_back(co_await pending(c.recv()) ? 0 : -1);
    co_return got;
  }(std::move(rx1), std::move(rx2), std::move(rx3)));
  EXPECT_EQ(r, (std::vector<int>{1, 2, 1, 2, 2, 0}));
}

TEST_F(ChannelTest, BroadcastLaggingReceiverSkipsToTheOldestKept) {
  auto [tx, rx] = broadcast<int>(4);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(i));
  auto lag = rx.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, RecvErrorKind::lagged);
  EXPECT_EQ(lag.error().skipped, 6u);
  EXPECT_EQ(lag.error().to_string(), "channel lagged by 6");
  std::vector<int> rest;
  while (auto v = rx.try_recv()) rest.push_back(*v);
  EXPECT_EQ(rest, (std::vector<int>{6, 7, 8, 9}));
  EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::empty);
}

TEST_F(ChannelTest, BroadcastClosesAfterTheSendersAndRefusesWithoutReceivers) {
  auto [tx, rx] = broadcast<int>(4);
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(1));
  { auto a = std::move(tx); }
  { auto b = std::move(tx2); }
  auto r = run(rt, [](BroadcastReceiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> got;
    got.push_back(*co_await rx.recv());
    auto end = co_await rx.recv();
    got.push_back(!end && end.error().kind == RecvErrorKind::closed ? 0 : -1);
    co_return got;
  }(std::move(rx)));
  EXPECT_EQ(r, (std::vector<int>{1, 0}));

  auto [lone, gone] = broadcast<int>(2);
  { auto drop = std::move(gone); }
  auto s = lone.send(3);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().value, 3);
}

TEST_F(ChannelTest, WatchSeesTheLatestVersion) {
  auto [tx, rx] = watch<std::string>("a");
  EXPECT_EQ(rx.get(), "a");
  auto r = run(rt, [](WatchSender<std::string> tx, WatchReceiver<std::string> rx) -> Task<std::vector<std::string>> {
    std::vector<std::string> got;
    got.push_back(co_await pending(rx.changed()) ? "waits" : "no wait");
    tx.send("b");
    tx.send("c");  // both sends count as one change
    auto copy = rx;  // keeps the version seen so far
    (void)co_await rx.changed();
    got.push_back(*rx.borrow());
    got.push_back(co_await pending(rx.changed()) ? "waits" : "no wait");
    (void)co_await copy.changed();
    got.push_back(copy.get());
    { auto gone = std::move(tx); }
    auto end = co_await rx.changed();
    got.push_back(!end && end.error().kind == RecvErrorKind::closed ? "closed" : "open");
    got.push_back(rx.get());  // the last value stays readable
    co_return got;
  }(std::move(tx), std::move(rx)));
  EXPECT_EQ(r, (std::vector<std::string>{"waits", "c", "waits", "c", "closed", "c"}));
}

// A watcher loop against a busy sender always ends on the final version.
TEST_F(ChannelTest, StressWatchEndsOnTheLastVersion) {
  auto [tx, rx] = watch<int>(0);
  auto watcher = spawn(rt, [](WatchReceiver<int> rx) -> Task<int> {
    int last = -1;
    while (co_await rx.changed()) last = rx.get();
    co_return last;
  }(std::move(rx)));
  auto sender = spawn(rt, [](WatchSender<int> tx) -> Task<void> {
    for (int i = 1; i <= 2000; ++i) {
      tx.send(i);
      if (i % 100 == 0) co_await sleep(Duration::from_micros(50));
    }
  }(std::move(tx)));
  Watchdog wd("watch stress");
  EXPECT_TRUE(sender.wait());
  EXPECT_EQ(watcher.wait().value(), 2000);
}

}  // namespace
}  // namespace zav::rt
