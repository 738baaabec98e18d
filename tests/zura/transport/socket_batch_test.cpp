// Batched socket I/O: the send core against scripted system calls (short
// counts, a refused message, would-block, interruption), batched sends and
// receives between real loopback sockets, and the receive slots' pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "rt/detail/asio.h"
#include "rt/task.h"
#include "rt/time.h"
#include "zura/transport/detail/send_batch.h"
#include "zura/transport/recv_buffer_pool.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {
namespace {

using namespace std::chrono_literals;
using rt::Task;

// ---- the send core against a script ----

// One scripted answer: how many of the offered messages go (>= 0), or -1
// with that errno.
struct Answer {
  int sent;
  int err = 0;
};

struct SendCase {
  const char* name;
  size_t messages;
  std::vector<Answer> script;
  size_t next;                   // where the core stops
  bool blocked;
  std::vector<size_t> refused;   // indices that carry an error
  std::vector<unsigned> offered;  // message counts offered per call
};

TEST(SendSomeTest, FollowsTheSystemCallThroughShortCountsRefusalsAndWouldBlock) {
  const std::vector<SendCase> cases = {
      {"all at once", 5, {{5}}, 5, false, {}, {5}},
      {"short count, then the rest", 5, {{2}, {3}}, 5, false, {}, {5, 3}},
      {"a refused message is skipped", 5, {{2}, {-1, EINVAL}, {2}}, 5, false, {2}, {5, 3, 2}},
      {"the first refused", 3, {{-1, EMSGSIZE}, {2}}, 3, false, {0}, {3, 2}},
      {"would block after some", 6, {{4}, {-1, EAGAIN}}, 4, true, {}, {6, 2}},
      {"would block at once", 2, {{-1, EWOULDBLOCK}}, 0, true, {}, {2}},
      {"interrupted, then sent", 2, {{-1, EINTR}, {2}}, 2, false, {}, {2, 2}},
      {"more than one call's worth", 130, {{64}, {64}, {2}}, 130, false, {}, {64, 64, 2}},
      {"a count above the offer is capped", 3, {{9}}, 3, false, {}, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<mmsghdr> msgs(c.messages);
    std::vector<std::error_code> errors(c.messages);
    size_t step = 0;
    std::vector<unsigned> offered;
    auto p = detail::send_some(msgs, errors, 0, [&](mmsghdr* m, unsigned k) {
      EXPECT_GE(m, msgs.data());
      offered.push_back(k);
      if (step >= c.script.size()) {
        ADD_FAILURE() << "called past the script";
        errno = EAGAIN;
        return -1;
      }
      const Answer a = c.script[step++];
      if (a.sent < 0) errno = a.err;
      return a.sent;
    });
    EXPECT_EQ(p.next, c.next);
    EXPECT_EQ(p.blocked, c.blocked);
    EXPECT_EQ(p.calls, c.script.size());
    EXPECT_EQ(offered, c.offered);
    for (size_t i = 0; i < c.messages; ++i) {
      const bool want = std::find(c.refused.begin(), c.refused.end(), i) != c.refused.end();
      EXPECT_EQ(static_cast<bool>(errors[i]), want) << "message " << i;
    }
  }
}

TEST(SendSomeTest, ResumesWhereItStoppedAndReportsTheRefusal) {
  std::vector<mmsghdr> msgs(4);
  std::vector<std::error_code> errors(4);
  std::vector<size_t> starts;
  auto sys_for = [&](std::vector<Answer> script) {
    return [&starts, &msgs, script, step = size_t{0}](mmsghdr* m, unsigned) mutable {
      starts.push_back(static_cast<size_t>(m - msgs.data()));
      const Answer a = script.at(step++);
      if (a.sent < 0) errno = a.err;
      return a.sent;
    };
  };
  auto first = detail::send_some(msgs, errors, 0, sys_for({{1}, {-1, EAGAIN}}));
  ASSERT_TRUE(first.blocked);
  ASSERT_EQ(first.next, 1u);
  auto second = detail::send_some(msgs, errors, first.next, sys_for({{-1, ENETUNREACH}, {2}}));
  EXPECT_FALSE(second.blocked);
  EXPECT_EQ(second.next, 4u);
  EXPECT_EQ(starts, (std::vector<size_t>{0, 1, 1, 2}));
  EXPECT_EQ(errors[1], std::error_code(ENETUNREACH, std::system_category()));
  EXPECT_FALSE(errors[0] || errors[2] || errors[3]);
}

// ---- real sockets ----

class SocketBatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.name = "batch-test", .threads = 2});

  template <class T>
  T run(Task<T> t) {
    auto r = rt::block_on(runtime, rt::timeout(base::Duration::from_secs(10), std::move(t)));
    EXPECT_TRUE(r && *r) << "timed out or refused";
    if (!r || !*r) return T{};
    return std::move(**r);
  }

  std::shared_ptr<ZavSocket> bind(size_t buffer = 1 << 20) {
    return run([](size_t buffer) -> Task<std::shared_ptr<ZavSocket>> {
      auto s = co_await ZavSocket::with_config(base::SocketAddr::loopback_v4(0), buffer, buffer);
      EXPECT_TRUE(s) << (s ? "" : s.error().message());
      co_return s ? *s : nullptr;
    }(buffer));
  }

  static std::vector<uint8_t> numbered(uint32_t i, size_t size = 32) {
    std::vector<uint8_t> d(size, static_cast<uint8_t>(i));
    std::memcpy(d.data(), &i, sizeof i);
    return d;
  }
  static uint32_t number_of(const base::Bytes& b) {
    uint32_t i = 0;
    if (b.size() >= sizeof i) std::memcpy(&i, b.data(), sizeof i);
    return i;
  }

  // `count` datagrams from `rx`, each receive bounded.
  std::vector<Datagram> receive(const std::shared_ptr<ZavSocket>& rx, size_t count) {
    return run([](std::shared_ptr<ZavSocket> rx, size_t count) -> Task<std::vector<Datagram>> {
      std::vector<Datagram> out;
      while (out.size() < count) {
        auto r = co_await rt::timeout(base::Duration::from_secs(2), rx->recv_from());
        if (!r || !*r) break;
        out.push_back(std::move(**r));
      }
      co_return out;
    }(rx, count));
  }

  size_t send_batch(const std::shared_ptr<ZavSocket>& tx, const std::vector<OutDatagram>& out,
                    std::vector<std::error_code>& errors) {
    return run([](std::shared_ptr<ZavSocket> tx, const std::vector<OutDatagram>* out,
                  std::vector<std::error_code>* errors) -> Task<size_t> {
      co_return co_await tx->send_batch(*out, *errors);
    }(tx, &out, &errors));
  }
};

TEST_F(SocketBatchTest, ABatchArrivesWholeAndInOrderInFewCalls) {
  auto tx = bind(), rx = bind();
  ASSERT_TRUE(tx && rx);
  constexpr uint32_t kCount = 150;
  std::vector<std::vector<uint8_t>> bodies;
  for (uint32_t i = 0; i < kCount; ++i) bodies.push_back(numbered(i));
  std::vector<OutDatagram> out;
  for (const auto& b : bodies) out.push_back(OutDatagram{b, rx->local_addr()});
  std::vector<std::error_code> errors(out.size());
  EXPECT_EQ(send_batch(tx, out, errors), kCount);
  for (const auto& e : errors) EXPECT_FALSE(e) << e.message();
  // 150 datagrams: three calls of at most 64.
  EXPECT_EQ(tx->calls().send_calls, 3u);
  EXPECT_EQ(tx->calls().datagrams_sent, kCount);

  auto got = receive(rx, kCount);
  ASSERT_EQ(got.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(number_of(got[i].first), i);
    EXPECT_EQ(got[i].first.to_vec(), bodies[i]);
    EXPECT_EQ(got[i].second, tx->local_addr());
  }
  // Everything was queued before the first read: full batches, and the
  // read that came back short ended the draining without an empty read.
  EXPECT_EQ(rx->calls().recv_calls, (kCount + kRecvBatch - 1) / kRecvBatch);
  EXPECT_EQ(rx->calls().datagrams_received, kCount);
}

TEST_F(SocketBatchTest, ADatagramTheOsRefusesFailsAloneAndTheRestGo) {
  auto tx = bind(), rx = bind();
  ASSERT_TRUE(tx && rx);
  std::vector<std::vector<uint8_t>> bodies;
  for (uint32_t i = 0; i < 5; ++i) bodies.push_back(numbered(i));
  // An IPv6 destination on an IPv4 socket: the OS refuses that message
  // only, and the batch goes on past it.
  const auto v6 = base::SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, rx->local_addr().port, 0, 0);
  std::vector<OutDatagram> out = {{bodies[0], rx->local_addr()}, {bodies[1], v6}, {bodies[2], rx->local_addr()},
                                  {bodies[3], v6}, {bodies[4], rx->local_addr()}};
  std::vector<std::error_code> errors(out.size(), std::make_error_code(std::errc::io_error));
  EXPECT_EQ(send_batch(tx, out, errors), 3u);
  EXPECT_FALSE(errors[0] || errors[2] || errors[4]) << "entries of sent datagrams are cleared";
  EXPECT_TRUE(errors[1]);
  EXPECT_TRUE(errors[3]);
  auto got = receive(rx, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(number_of(got[0].first), 0u);
  EXPECT_EQ(number_of(got[1].first), 2u);
  EXPECT_EQ(number_of(got[2].first), 4u);
}

TEST_F(SocketBatchTest, DatagramsReadButNotHandedOutStayForTheNextReceiver) {
  auto tx = bind(), rx = bind();
  ASSERT_TRUE(tx && rx);
  std::vector<std::vector<uint8_t>> bodies;
  for (uint32_t i = 0; i < 5; ++i) bodies.push_back(numbered(i));
  std::vector<OutDatagram> out;
  for (const auto& b : bodies) out.push_back(OutDatagram{b, rx->local_addr()});
  std::vector<std::error_code> errors(out.size());
  ASSERT_EQ(send_batch(tx, out, errors), 5u);
  {
    // A handshake wait reads one datagram and gives up.
    PacketReceiver first(rx);
    auto one = run([](PacketReceiver* r) -> Task<std::optional<Datagram>> {
      auto d = co_await r->recv();
      co_return d ? std::optional<Datagram>(std::move(*d)) : std::nullopt;
    }(&first));
    ASSERT_TRUE(one);
    EXPECT_EQ(number_of(one->first), 0u);
  }
  PacketReceiver loop(rx);
  std::vector<uint32_t> rest;
  while (auto d = loop.try_next()) rest.push_back(number_of(d->first));
  EXPECT_EQ(rest, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(rx->calls().recv_calls, 1u);
}

TEST_F(SocketBatchTest, AWaitingReceiveCancelledConsumesNothing) {
  auto tx = bind(), rx = bind();
  ASSERT_TRUE(tx && rx);
  auto cut = run([](std::shared_ptr<ZavSocket> rx) -> Task<bool> {
    auto r = co_await rt::timeout(base::Duration::from_millis(50), rx->recv_from());
    co_return !r || (!*r && r->error() == std::errc::operation_canceled);
  }(rx));
  EXPECT_TRUE(cut);
  auto body = numbered(7);
  ASSERT_TRUE(tx->try_send_to(body, rx->local_addr()));
  auto got = receive(rx, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(number_of(got[0].first), 7u);
}

// A connect begun before the receive loop started may still read while the
// loop does: two receivers on two threads share the batches, and between
// them every datagram comes out exactly once.
TEST_F(SocketBatchTest, TwoReceiversAtOnceGetEveryDatagramExactlyOnce) {
  auto tx = bind(), rx = bind();
  ASSERT_TRUE(tx && rx);
  constexpr uint32_t kCount = 400;
  auto reader = [](std::shared_ptr<ZavSocket> rx, std::shared_ptr<std::atomic<uint32_t>> left)
      -> Task<std::vector<uint32_t>> {
    std::vector<uint32_t> seen;
    // Bounded: ten seconds without a datagram ends the wait.
    for (int quiet = 0; left->load() > 0 && quiet < 50;) {
      auto r = co_await rt::timeout(base::Duration::from_millis(200), rx->recv_from());
      if (!r || !*r) {
        ++quiet;
        continue;
      }
      quiet = 0;
      uint32_t i = 0;
      std::memcpy(&i, (*r)->first.data(), sizeof i);
      seen.push_back(i);
      left->fetch_sub(1);
    }
    co_return seen;
  };
  auto left = std::make_shared<std::atomic<uint32_t>>(kCount);
  auto a = rt::spawn(runtime, reader(rx, left));
  auto b = rt::spawn(runtime, reader(rx, left));
  std::vector<std::vector<uint8_t>> bodies;
  for (uint32_t i = 0; i < kCount; ++i) bodies.push_back(numbered(i));
  for (uint32_t from = 0; from < kCount; from += 50) {
    std::vector<OutDatagram> out;
    for (uint32_t i = from; i < from + 50; ++i) out.push_back(OutDatagram{bodies[i], rx->local_addr()});
    std::vector<std::error_code> errors(out.size());
    ASSERT_EQ(send_batch(tx, out, errors), 50u);
  }
  auto ra = a.wait(), rb = b.wait();
  ASSERT_TRUE(ra && rb);
  std::vector<uint32_t> all = *ra;
  all.insert(all.end(), rb->begin(), rb->end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(all[i], i);
}

// ---- the receive pool ----

TEST(RecvBufferPoolTest, SlotsComeBackFromAnyThreadAndAreReused) {
  auto pool = RecvBufferPool::create(8);
  std::vector<std::shared_ptr<RecvSlot>> held;
  for (int i = 0; i < 4; ++i) held.push_back(pool->take());
  EXPECT_EQ(pool->allocated(), 4u);
  EXPECT_EQ(pool->idle(), 0u);
  // Released as a datagram's bytes would be: on another thread.
  std::thread([moved = std::move(held)]() mutable { moved.clear(); }).join();
  EXPECT_EQ(pool->idle(), 4u);
  for (int round = 0; round < 100; ++round) {
    std::vector<base::Bytes> views;
    for (int i = 0; i < 4; ++i) {
      auto s = pool->take();
      s->data[0] = static_cast<uint8_t>(round);
      const std::span<const uint8_t> view(s->data, 1);
      views.push_back(base::Bytes::from_owner(std::move(s), view));
    }
  }
  EXPECT_EQ(pool->allocated(), 4u) << "steady state allocates nothing";
}

TEST(RecvBufferPoolTest, TheFreeListIsBoundedAndOutlivesThePoolHandle) {
  auto pool = RecvBufferPool::create(2);
  std::vector<std::shared_ptr<RecvSlot>> held;
  for (int i = 0; i < 5; ++i) held.push_back(pool->take());
  std::memset(held[4]->data, 0x5a, kMaxDatagram);
  auto last = held.back();
  held.pop_back();
  held.clear();
  EXPECT_EQ(pool->idle(), 2u) << "blocks beyond the free list go to the allocator";
  pool.reset();
  // A slot still viewed after the pool handle is gone stays valid.
  EXPECT_EQ(last->data[kMaxDatagram - 1], 0x5a);
  last.reset();
}

}  // namespace
}  // namespace zav::zura
