#include <boost/asio/ip/udp.hpp>

#include "rt/bound.h"
#include "rt/detail/asio.h"
#include "rt/rt_test_util.h"

namespace zav::rt {
namespace {

using namespace testing;
using asio::ip::udp;

constexpr char kPing[] = "ping";

Task<ErrorCode> wait_timer(std::shared_ptr<Bound<SteadyTimer>> t) {
  auto [ec] = co_await t->async([](auto& io, auto h) { io.async_wait(std::move(h)); });
  co_return ec;
}

TEST(BoundTest, TimerOnAnotherRuntime) {
  auto a = make_runtime(2, "zav-rt-io-a");
  auto b = make_runtime(2, "zav-rt-io-b");
  auto t = std::make_shared<Bound<SteadyTimer>>(a);
  t->with([](SteadyTimer& io) { io.expires_after(5ms); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(b, wait_timer(t)), ErrorCode());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
}

std::shared_ptr<Bound<udp::socket>> open_udp(const std::shared_ptr<Runtime>& rt) {
  auto s = std::make_shared<Bound<udp::socket>>(rt);
  ErrorCode ec;
  s->with([&](udp::socket& io) {
    io.open(udp::v4(), ec);
    if (!ec) io.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  });
  EXPECT_FALSE(ec) << ec.message();
  return s;
}

Task<std::string> recv_text(std::shared_ptr<Bound<udp::socket>> s) {
  std::array<char, 64> buf{};
  udp::endpoint from;
  auto [ec, n] = co_await s->async<std::size_t>(
      [&](udp::socket& io, auto h) { io.async_receive_from(asio::buffer(buf), from, std::move(h)); });
  if (ec) co_return "error: " + ec.message();
  co_return std::string(buf.data(), n);
}

TEST(BoundTest, UdpAcrossRuntimes) {
  auto a = make_runtime(2, "zav-rt-io-a");
  auto b = make_runtime(2, "zav-rt-io-b");
  auto rx = open_udp(a);
  auto tx = open_udp(b);
  auto to = rx->with([](udp::socket& io) { return io.local_endpoint(); });
  auto pending = spawn(b, recv_text(rx));  // awaited on b, bound to a
  auto [ec, n] = run(a, [](std::shared_ptr<Bound<udp::socket>> tx, udp::endpoint to) -> Task<std::tuple<ErrorCode, std::size_t>> {
    co_return co_await tx->async<std::size_t>(
        [&](udp::socket& io, auto h) { io.async_send_to(asio::buffer(kPing, 4), to, std::move(h)); });
  }(tx, to));
  EXPECT_FALSE(ec);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(pending.wait().value(), "ping");
}

// A runtime that stops completes the operations pending on its objects with
// an error (awaited from elsewhere, they would otherwise hang) and refuses
// new ones at once; the objects outlive it safely.
TEST(BoundTest, StoppedRuntimeFailsOperationsInsteadOfHanging) {
  auto a = make_runtime(2, "zav-rt-io-a");
  auto b = make_runtime(2, "zav-rt-io-b");
  auto timer = std::make_shared<Bound<SteadyTimer>>(a);
  timer->get().expires_at(SteadyClock::time_point::max());
  auto sock = open_udp(a);
  auto t = spawn(b, wait_timer(timer));
  auto s = spawn(b, recv_text(sock));
  std::this_thread::sleep_for(10ms);
  {
    Watchdog wd("stop with pending I/O");
    a.reset();
  }
  EXPECT_EQ(t.wait().value(), ErrorCode(asio::error::operation_aborted));
  EXPECT_EQ(s.wait().value(), "error: " + ErrorCode(asio::error::operation_aborted).message());
  EXPECT_TRUE(timer->closed());
  EXPECT_EQ(run(b, wait_timer(timer)), ErrorCode(asio::error::operation_aborted));
  EXPECT_EQ(run(b, recv_text(sock)), "error: " + ErrorCode(asio::error::operation_aborted).message());
  timer.reset();  // the last owners of a's reactor
  sock.reset();
}

TEST(BoundTest, CancellingTheAwaiterCancelsTheOperation) {
  auto a = make_runtime(2, "zav-rt-io-a");
  auto sock = open_udp(a);
  auto r = run(a, timeout(ms(5), recv_text(sock)));
  EXPECT_FALSE(r);
  // The socket is still usable afterwards.
  EXPECT_FALSE(sock->closed());
}

}  // namespace
}  // namespace zav::rt
