#include <gtest/gtest.h>

#include <chrono>

#include "base/byte_io.h"
#include "rt/detail/asio.h"
#include "rt/task.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"
#include "zura/transport/scheduler.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {
namespace {

using namespace std::chrono_literals;
using rt::Task;

base::Bytes numbered(uint64_t n) {
  std::vector<uint8_t> b(8);
  base::store_le(b.data(), n);
  return base::Bytes(std::move(b));
}
uint64_t number(const base::Bytes& b) { return base::load_le<uint64_t>(b.data()); }

TEST(RouterBatch, GroupsByDestinationInOrderOfFirstAppearance) {
  const base::SocketAddr a = base::SocketAddr::loopback_v4(1), b = base::SocketAddr::loopback_v4(2);
  std::array<uint8_t, 16> ip{};
  ip[15] = 1;
  const base::SocketAddr v6a = base::SocketAddr::v6(ip, 1, 0, 1), v6b = base::SocketAddr::v6(ip, 1, 0, 2);
  RouterBatch batch;
  for (uint64_t i = 0; i < 8; ++i) group_by_dest(batch, i % 2 ? b : a, numbered(i));
  group_by_dest(batch, v6a, numbered(8));
  group_by_dest(batch, v6b, numbered(9));  // differs only in scope id
  ASSERT_EQ(batch.groups().size(), 4u);
  EXPECT_EQ(batch.groups()[0].dest, a);
  EXPECT_EQ(batch.groups()[1].dest, b);
  std::vector<uint64_t> to_a, to_b;
  for (const auto& p : batch.groups()[0].packets) to_a.push_back(number(p));
  for (const auto& p : batch.groups()[1].packets) to_b.push_back(number(p));
  EXPECT_EQ(to_a, (std::vector<uint64_t>{0, 2, 4, 6}));
  EXPECT_EQ(to_b, (std::vector<uint64_t>{1, 3, 5, 7}));
  batch.clear();
  EXPECT_TRUE(batch.groups().empty());
  group_by_dest(batch, b, numbered(10));
  ASSERT_EQ(batch.groups().size(), 1u);
  EXPECT_EQ(batch.groups()[0].packets.size(), 1u) << "reused storage starts empty";
}

class RouterTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.name = "router-test", .threads = 2});

  template <class T>
  T run(Task<T> t) {
    auto r = rt::block_on(runtime, std::move(t));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return std::move(*r);
  }
  static Task<std::shared_ptr<ZavSocket>> bind_loopback() {
    auto s = co_await ZavSocket::with_config(base::SocketAddr::loopback_v4(0), 1 << 20, 1 << 20);
    co_return s ? *s : nullptr;
  }
  // Up to `n` datagrams, each within `limit`.
  static Task<std::vector<uint64_t>> receive(std::shared_ptr<ZavSocket> s, size_t n,
                                             std::chrono::milliseconds limit) {
    using namespace rt::ops;
    std::vector<uint64_t> out;
    PacketReceiver rx(s);
    rt::SteadyTimer timer(co_await rt::this_task::executor);
    while (out.size() < n) {
      timer.expires_after(limit);
      auto got = co_await (rx.recv() || timer.async_wait(rt::use_task));
      if (got.index() != 0 || !std::get<0>(got)) break;
      out.push_back(number(std::get<0>(got)->first));
    }
    co_return out;
  }
  static Task<std::optional<rt::TaskHandle<void>>> start(std::shared_ptr<ZavRouter> r) {
    co_return r->start();
  }
};

TEST_F(RouterTest, DeliversBurstsAndLaterPacketsThenStops) {
  auto out = run(bind_loopback());
  auto rx_a = run(bind_loopback());
  auto rx_b = run(bind_loopback());
  ASSERT_TRUE(out && rx_a && rx_b);
  auto sched = std::make_shared<FairScheduler>(16, 64);
  auto router = std::make_shared<ZavRouter>(out, std::make_shared<RoutingTable>(1), sched);

  // Queued before the router runs: taken as one burst.
  for (uint64_t i = 0; i < 8; ++i)
    ASSERT_TRUE(sched->enqueue({i % 2 ? rx_b->local_addr() : rx_a->local_addr(), numbered(i), 1}));
  auto handle = run(start(router));
  ASSERT_TRUE(handle);
  EXPECT_FALSE(run(start(router))) << "already running";
  EXPECT_EQ(run(receive(rx_a, 4, 2000ms)), (std::vector<uint64_t>{0, 2, 4, 6}));
  EXPECT_EQ(run(receive(rx_b, 4, 2000ms)), (std::vector<uint64_t>{1, 3, 5, 7}));

  // An idle router wakes for a single packet.
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(sched->enqueue({rx_a->local_addr(), numbered(42), 2}));
  EXPECT_EQ(run(receive(rx_a, 1, 2000ms)), std::vector<uint64_t>{42});

  router->stop();
  auto joined = run([](rt::TaskHandle<void> h) -> Task<bool> {
    using namespace rt::ops;
    rt::SteadyTimer t(co_await rt::this_task::executor, 2000ms);
    auto r = co_await (h.join() || t.async_wait(rt::use_task));
    co_return r.index() == 0;
  }(std::move(*handle)));
  EXPECT_TRUE(joined) << "the task ends once running is cleared";
  EXPECT_EQ(sched->pending(), 0u);
}

TEST_F(RouterTest, SendFailuresAreSwallowed) {
  auto out = run(bind_loopback());
  auto rx = run(bind_loopback());
  auto sched = std::make_shared<FairScheduler>(16, 64);
  auto router = std::make_shared<ZavRouter>(out, nullptr, sched);
  auto handle = run(start(router));
  // Port 0 cannot be sent to; the next packet still goes out.
  ASSERT_TRUE(sched->enqueue({base::SocketAddr::loopback_v4(0), numbered(1), 1}));
  ASSERT_TRUE(sched->enqueue({rx->local_addr(), numbered(2), 1}));
  EXPECT_EQ(run(receive(rx, 1, 2000ms)), std::vector<uint64_t>{2});
  router->stop();
}

TEST(RouterDeathTest, StartOutsideARuntimeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ZavRouter router(nullptr, nullptr, std::make_shared<FairScheduler>(1, 1));
  EXPECT_DEATH((void)router.start(), "outside an asynchronous runtime");
}

}  // namespace
}  // namespace zav::zura
