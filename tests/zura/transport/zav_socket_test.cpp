#include <gtest/gtest.h>

#include <chrono>

#include "rt/detail/asio.h"
#include "rt/task.h"
#include "zura/transport/parsed_packet.h"
#include "zura/transport/routed_header.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {
namespace {

using namespace std::chrono_literals;
using rt::Task;

class ZavSocketTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.name = "sock-test", .threads = 2});

  template <class T>
  T run(Task<T> t) {
    auto r = rt::block_on(runtime, std::move(t));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return std::move(*r);
  }

  static Task<std::shared_ptr<ZavSocket>> bind_loopback() {
    auto s = co_await ZavSocket::with_config(base::SocketAddr::loopback_v4(0), 256 * 1024, 256 * 1024);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    co_return s ? *s : nullptr;
  }

  // A receive bounded in time: nullopt after `limit`.
  static Task<std::optional<Datagram>> recv_within(PacketReceiver& rx,
                                                   std::chrono::milliseconds limit) {
    using namespace rt::ops;
    rt::SteadyTimer timer(co_await rt::this_task::executor, limit);
    auto got = co_await (rx.recv() || timer.async_wait(rt::use_task));
    if (got.index() != 0) co_return std::nullopt;
    auto& r = std::get<0>(got);
    EXPECT_TRUE(r);
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }
};

TEST_F(ZavSocketTest, BindsPortZeroAndRefusesNonLocalAddress) {
  auto s = run(bind_loopback());
  ASSERT_TRUE(s);
  EXPECT_NE(s->local_addr().port, 0);
  EXPECT_EQ(s->local_addr().ip[0], 127);

  auto bad = run([]() -> Task<base::Result<std::shared_ptr<ZavSocket>, std::error_code>> {
    co_return co_await ZavSocket::with_config(base::SocketAddr::v4({192, 0, 2, 1}, 0), 4096, 4096);
  }());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), std::errc::address_not_available);
}

TEST_F(ZavSocketTest, RoundTripsPacketsAndCutsOversizedDatagrams) {
  auto a = run(bind_loopback());
  auto b = run(bind_loopback());
  ASSERT_TRUE(a && b);
  PacketReceiver rx(b);
  auto got = run([](std::shared_ptr<ZavSocket> a, std::shared_ptr<ZavSocket> b,
                    PacketReceiver* rx) -> Task<std::vector<Datagram>> {
    std::vector<Datagram> out;
    std::vector<uint8_t> small(100, 0x41);
    // A full packet inside a routing header is the largest datagram the
    // mesh sends; it must arrive whole.
    std::vector<uint8_t> relayed(kMaxDatagram, 0x43);
    std::vector<uint8_t> big(9000, 0x42);
    EXPECT_EQ(*co_await a->send_to(small, b->local_addr()), 100u);
    EXPECT_EQ(*co_await a->send_to(relayed, b->local_addr()), kMaxDatagram);
    EXPECT_EQ(*co_await a->send_to(big, b->local_addr()), 9000u);
    for (int i = 0; i < 3; ++i) {
      auto d = co_await recv_within(*rx, 2000ms);
      if (!d) break;
      out.push_back(std::move(*d));
    }
    co_return out;
  }(a, b, &rx));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first.size(), 100u);
  EXPECT_EQ(got[0].second, a->local_addr());
  EXPECT_EQ(got[1].first.size(), 8210u);
  EXPECT_EQ(got[2].first.size(), kMaxDatagram) << "cut to the receive buffer";
  EXPECT_FALSE(ParsedPacket::parse(got[2].first, got[2].second));
}

TEST_F(ZavSocketTest, TrySendSendsWithoutWaiting) {
  auto a = run(bind_loopback());
  auto b = run(bind_loopback());
  ASSERT_TRUE(a && b);
  PacketReceiver rx(b);
  std::vector<uint8_t> data(72, 0x17);
  auto sent = a->try_send_to(data, b->local_addr());
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 72u);
  auto got = run([](PacketReceiver* rx) -> Task<std::optional<Datagram>> {
    co_return co_await recv_within(*rx, 2000ms);
  }(&rx));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.to_vec(), data);
}

TEST_F(ZavSocketTest, ManyConcurrentSenders) {
  auto a = run(bind_loopback());
  auto b = run(bind_loopback());
  ASSERT_TRUE(a && b);
  constexpr int kSenders = 8, kEach = 25;
  std::vector<rt::TaskHandle<int>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(rt::spawn(runtime, [](std::shared_ptr<ZavSocket> a, base::SocketAddr to,
                                            int s) -> Task<int> {
      int ok = 0;
      std::vector<uint8_t> msg(64, static_cast<uint8_t>(s));
      for (int i = 0; i < kEach; ++i) ok += (co_await a->send_to(msg, to)).has_value();
      co_return ok;
    }(a, b->local_addr(), s)));
  }
  int sent = 0;
  for (auto& h : senders) sent += *h.wait();
  EXPECT_EQ(sent, kSenders * kEach);
  PacketReceiver rx(b);
  int received = run([](PacketReceiver* rx) -> Task<int> {
    int n = 0;
    while (n < kSenders * kEach && co_await recv_within(*rx, 1000ms)) ++n;
    co_return n;
  }(&rx));
  EXPECT_EQ(received, kSenders * kEach) << "loopback with a 256 KiB buffer drops nothing here";
}

// A node's loops may run on another runtime than the one its socket was
// made on; once that one stops, the socket fails every operation instead
// of sending from a node that can no longer receive, and a receive waiting
// on another runtime ends rather than spinning on aborted waits.
TEST_F(ZavSocketTest, ASocketWhoseRuntimeStoppedFailsItsOperationsOnEveryRuntime) {
  auto owner = rt::Runtime::create({.name = "sock-owner", .threads = 1});
  auto made = rt::block_on(owner, bind_loopback());
  ASSERT_TRUE(made && *made);
  std::shared_ptr<ZavSocket> sock = *made;
  auto peer = run(bind_loopback());
  ASSERT_TRUE(peer);

  auto waiting = rt::spawn(runtime, [](std::shared_ptr<ZavSocket> s) -> Task<base::Result<Datagram, std::error_code>> {
    co_return co_await s->recv_from();
  }(sock));
  owner->shutdown();
  auto received = waiting.wait();
  ASSERT_TRUE(received);
  ASSERT_FALSE(*received);
  EXPECT_EQ(received->error(), ZavSocket::runtime_stopped());
  EXPECT_EQ(received->error().message(), "the socket's runtime has stopped");

  std::vector<uint8_t> data(16, 0x5a);
  auto sent = run([](std::shared_ptr<ZavSocket> s, std::vector<uint8_t>* d,
                     base::SocketAddr to) -> Task<base::Result<size_t, std::error_code>> {
    co_return co_await s->send_to(*d, to);
  }(sock, &data, peer->local_addr()));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), ZavSocket::runtime_stopped());
  auto tried = sock->try_send_to(data, peer->local_addr());
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error(), ZavSocket::runtime_stopped());
  EXPECT_NE(ZavSocket::runtime_stopped(), std::errc::operation_canceled);

  // Nothing left the socket.
  PacketReceiver rx(peer);
  EXPECT_FALSE(run([](PacketReceiver* rx) -> Task<std::optional<Datagram>> {
    co_return co_await recv_within(*rx, 100ms);
  }(&rx)));
}

}  // namespace
}  // namespace zav::zura
