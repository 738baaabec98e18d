// Streams between real nodes on loopback: the local open, credit and
// backpressure, packing, and a reliable transfer through a lossy proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/byte_io.h"
#include "lossy_proxy.h"
#include "node_fixture.h"
#include "zura/node/channels.h"
#include "zura/node/lifecycle.h"
#include "zura/node/routing.h"
#include "zura/node/sessions.h"
#include "zura/node/stream_control.h"
#include "zura/node/streams.h"
#include "zura/transport/router.h"
#include "zura/transport/scheduler.h"
#include "zura/transport/session.h"
#include "zura/transport/zav_socket.h"
#include "test_util.h"

namespace zav::zura {
namespace {

using testing::eventually;
using testing::kBound;
using testing::loopback_config;
using testing::LossyProxy;
using testing::NodeTest;
using testing::ProxyAction;
using testing::ProxyDir;

using testing::join;

base::Bytes bytes_of(size_t n, uint8_t fill) { return base::Bytes(std::vector<uint8_t>(n, fill)); }

class StreamTest : public NodeTest {
 protected:
  static ZuraNodeConfig config_on(uint8_t last) {
    auto c = loopback_config();
    c.bind_addr = base::SocketAddr::v4({127, 0, 0, last}, 0);
    c.handshake_timeout = base::Duration::from_secs(2);
    return c;
  }
  template <class T>
  T run(rt::Task<T> t) {
    return zav::testing::run_within(rt_, base::Duration::from_secs(60), std::move(t));
  }
  // A direct session from `a` to `b`, the handshake sent to `via` (b's own
  // address by default).
  void link(const std::shared_ptr<ZuraNode>& a, const std::shared_ptr<ZuraNode>& b,
            std::optional<base::SocketAddr> via = std::nullopt) {
    auto accepting = rt::spawn(rt_, b->accept(a->node_id));
    ASSERT_TRUE(eventually([&] { return b->lifecycle->pending_accepts.load() == 1; }));
    auto c = run(a->connect(via.value_or(b->socket->local_addr()), b->noise_static.public_key, b->node_id));
    ASSERT_TRUE(c) << c.error().to_string();
    auto r = run(join(&accepting));
    ASSERT_TRUE(r && *r);
  }
  void TearDown() override {
    for (auto& n : nodes_) shutdown(n);
  }
  std::shared_ptr<ZuraNode> node(uint8_t last) {
    auto n = build(config_on(last));
    nodes_.push_back(n);
    return n;
  }
  // Every event queued on `n` for the stream's shard.
  std::vector<bus::StoredEvent> drain(const std::shared_ptr<ZuraNode>& n, uint64_t stream_id) {
    const auto shard = static_cast<uint16_t>(stream_id % n->config.num_shards);
    auto r = run(n->poll_shard(shard, std::nullopt, 1'000'000));
    EXPECT_TRUE(r);
    return r ? r->events : std::vector<bus::StoredEvent>{};
  }

  std::vector<std::shared_ptr<ZuraNode>> nodes_;
};

TEST_F(StreamTest, OpenIsLocalAndTheFirstOpenWins) {
  auto a = node(1), b = node(2);
  link(a, b);

  auto none = a->open_stream(0xabc, 7, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, bus::AdapterErrorKind::Connection);
  EXPECT_EQ(none.error().text, "open_stream: no session for peer 0xabc");
  EXPECT_FALSE(a->stream_stats(0xabc, 7));
  EXPECT_FALSE(a->stream_stats(b->node_id, 7));

  auto first = a->open_stream(b->node_id, 7, StreamConfig{.window_bytes = 1000, .fairness_weight = 0});
  auto second = a->open_stream(b->node_id, 7, StreamConfig{.window_bytes = 5000, .fairness_weight = 3});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->epoch, second->epoch);
  EXPECT_EQ(second->config.window_bytes, 5000u) << "the handle carries what its open passed";
  auto stats = a->stream_stats(b->node_id, 7);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->tx_window, 1000u);
  EXPECT_TRUE(stats->active);
  auto queue = a->routing->router->scheduler()->queue(7);
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->weight.load(), 3u) << "a later open sets the scheduler weight";

  auto zero = a->open_stream(b->node_id, 8, StreamConfig{.fairness_weight = 0});
  ASSERT_TRUE(zero);
  EXPECT_EQ(a->routing->router->scheduler()->queue(8)->weight.load(), 1u);
}

TEST_F(StreamTest, CapEvictsTheLeastRecentlyActiveStream) {
  auto cfg = config_on(1);
  cfg.max_streams_per_session = 3;
  auto a = build(cfg);
  nodes_.push_back(a);
  auto b = node(2);
  link(a, b);
  std::vector<StreamHandle> handles;
  for (uint64_t id = 1; id <= 4; ++id) {
    auto h = a->open_stream(b->node_id, id, {});
    ASSERT_TRUE(h);
    handles.push_back(*h);
    a->sessions->peers.read(b->node_id, [&](const PeerInfo& p) {
      p.session->find_stream(id)->last_activity_ns.store(id * 1000);
    });
  }
  std::shared_ptr<ZavSession> session;
  a->sessions->peers.read(b->node_id, [&](const PeerInfo& p) { session = p.session; });
  EXPECT_EQ(session->stream_count(), 3u);
  EXPECT_FALSE(session->find_stream(1));
  auto r = run(a->send_on_stream(handles[0], {bytes_of(1, 1)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StreamError::Kind::NotConnected);
}

TEST_F(StreamTest, CreditRefusalsAndPacking) {
  auto a = node(1), b = node(2);
  link(a, b);
  start(a);
  start(b);

  // An empty list sends nothing and succeeds. (Events that cannot travel
  // and credit that does not come back have tests of their own below.)
  auto h = a->open_stream(b->node_id, 11, {});
  ASSERT_TRUE(h);
  EXPECT_TRUE(run(a->send_on_stream(*h, {})));
  EXPECT_EQ(a->stream_stats(b->node_id, 11)->tx_seq, 0u);

  // 3000 empty events: 2027 in one packet, 973 in the next.
  auto w0 = a->open_stream(b->node_id, 12, StreamConfig{.window_bytes = 0});
  ASSERT_TRUE(w0);
  std::vector<base::Bytes> empties(3000, base::Bytes());
  ASSERT_TRUE(run(a->send_on_stream(*w0, empties)));
  EXPECT_EQ(a->stream_stats(b->node_id, 12)->tx_seq, 2u);
  EXPECT_EQ(a->stream_stats(b->node_id, 12)->tx_credit_remaining, 0u) << "no window, no accounting";
  ASSERT_TRUE(eventually([&] {
    return b->channels->queue_for(static_cast<uint16_t>(12 % b->config.num_shards))->len() == 3000;
  }));

  // 4000-byte events travel two to a packet; the receiver grants the
  // credit back.
  auto h4 = a->open_stream(b->node_id, 13, {});
  std::vector<base::Bytes> fours(6, bytes_of(4000, 4));
  ASSERT_TRUE(run(a->send_on_stream(*h4, fours)));
  EXPECT_EQ(a->stream_stats(b->node_id, 13)->tx_seq, 3u);
  ASSERT_TRUE(eventually([&] { return a->stream_stats(b->node_id, 13)->tx_credit_remaining == 65536u; }));
  EXPECT_GE(a->stream_stats(b->node_id, 13)->credit_grants_received, 1u);
  EXPECT_GE(b->stream_stats(a->node_id, 13)->credit_grants_sent, 1u);
  EXPECT_GE(b->streams->stream_counters->get(kGrantPackets), 1u);
}

// An event that no packet carries, or whose packet alone is more than the
// window, is refused at the call: nothing leaves, no credit or number is
// taken, and the retrying sends give up at once instead of waiting for
// credit that can never come.
TEST_F(StreamTest, EventsThatCannotTravelAreRefusedBeforeAnyCredit) {
  auto a = node(1), b = node(2);
  link(a, b);
  start(a);
  start(b);
  struct Case {
    const char* name;
    uint32_t window;
    std::vector<size_t> sizes;
    std::string error;  // empty: sent
  };
  const std::vector<Case> cases = {
      {"one byte over a packet", 65536, {8105}, "event of 8105 bytes exceeds the 8104-byte packet limit"},
      {"exactly a packet", 65536, {8104}, ""},
      {"the oversize one refuses the whole call", 65536, {10, 9000, 10},
       "event of 9000 bytes exceeds the 8104-byte packet limit"},
      {"larger than the window and a packet", 65536, {70000}, "event of 70000 bytes exceeds the 8104-byte packet limit"},
      {"no window still has a packet", 0, {8105}, "event of 8105 bytes exceeds the 8104-byte packet limit"},
      {"one byte over a small window", 4096, {4009},
       "event of 4009 bytes exceeds the 4008-byte limit of the stream's 4096-byte window"},
      {"exactly a small window", 4096, {4008}, ""},
      {"small events packed within a small window", 4096, {2000, 2000, 2000}, ""},
  };
  uint64_t id = 0x40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto h = a->open_stream(b->node_id, id, StreamConfig{.window_bytes = c.window});
    ASSERT_TRUE(h);
    std::vector<base::Bytes> events;
    for (size_t n : c.sizes) events.push_back(bytes_of(n, 7));
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = attempt == 0 ? run(a->send_on_stream(*h, events)) : run(a->send_with_retry(*h, events, 4096));
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_TRUE(eventually([&] { return a->stream_stats(b->node_id, id)->tx_credit_remaining == c.window; }));
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, StreamError::Kind::TooLarge);
      EXPECT_EQ(r.error().display(), c.error);
      auto stats = a->stream_stats(b->node_id, id);
      EXPECT_EQ(stats->tx_seq, 0u);
      EXPECT_EQ(stats->tx_credit_remaining, c.window) << "no credit is taken";
      EXPECT_EQ(stats->backpressure_events, 0u);
    }
  }
}

TEST_F(StreamTest, RetryGivesUpWithBackpressureWhenNoCreditComes) {
  auto a = node(1), b = node(2);
  link(a, b);
  // Neither node started: no grants ever come back.
  auto h = a->open_stream(b->node_id, 21, StreamConfig{.window_bytes = 200});
  ASSERT_TRUE(h);
  ASSERT_TRUE(run(a->send_on_stream(*h, {bytes_of(100, 1)})));
  auto r = run(a->send_with_retry(*h, {bytes_of(100, 2)}, 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StreamError::Kind::Backpressure);
  EXPECT_EQ(a->stream_stats(b->node_id, 21)->tx_seq, 1u);
  EXPECT_EQ(a->stream_stats(b->node_id, 21)->backpressure_events, 3u);
}

TEST_F(StreamTest, FairScheduledPacketsLeaveFromTheNodeSocket) {
  auto a = node(1), b = node(2);
  link(a, b);
  start(a);
  start(b);
  auto h = a->open_stream(b->node_id, 31, StreamConfig{.fair_scheduled = true});
  ASSERT_TRUE(h);
  ASSERT_TRUE(run(a->send_on_stream(*h, {bytes_of(10, 1), bytes_of(10, 2)})));
  // The receiver accepts packets only from the address its session names.
  ASSERT_TRUE(eventually([&] {
    return b->channels->queue_for(static_cast<uint16_t>(31 % b->config.num_shards))->len() == 2;
  }));
}

TEST_F(StreamTest, ControlChunksArePackedIntoTheBudget) {
  std::vector<base::Bytes> nacks(300, bytes_of(24, 0));
  auto groups = group_control_chunks(nacks);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].size(), 289u);
  EXPECT_EQ(groups[1].size(), 11u);
  EXPECT_TRUE(group_control_chunks({}).empty());
  // A chunk beyond the budget still travels, alone.
  auto lone = group_control_chunks({bytes_of(9000, 0), bytes_of(8, 0)});
  ASSERT_EQ(lone.size(), 2u);
}

// 1 MiB in one send on a reliable stream, directly and through a lossy
// link: the send's own credit wait carries it through without a stall, every
// event arrives once and in order, all credit comes back, and the receiver
// sends fewer grants than it receives data packets.
TEST_F(StreamTest, CoalescedGrantsCarryABulkSendWithoutACreditStall) {
  struct Case {
    const char* what;
    bool lossy;
    uint64_t stream;
  };
  for (const Case& c : {Case{"direct", false, 51}, Case{"lossy", true, 52}}) {
    SCOPED_TRACE(c.what);
    auto a = node(1), b = node(2);
    std::optional<LossyProxy> proxy;
    if (c.lossy) {
      proxy.emplace(a->socket->local_addr(), b->socket->local_addr(), [](ProxyDir, uint64_t i) {
        if (i < 8) return ProxyAction::Deliver;  // the handshake
        switch (i % 23) {
          case 5: return ProxyAction::Drop;
          case 13: return ProxyAction::Hold;
          case 19: return ProxyAction::Duplicate;
          default: return ProxyAction::Deliver;
        }
      });
      link(a, b, proxy->a_side());
    } else {
      link(a, b);
    }
    start(a);
    start(b);
    auto h = a->open_stream(b->node_id, c.stream,
                            StreamConfig{.window_bytes = 65536, .reliability = Reliability::Reliable});
    ASSERT_TRUE(h);
    constexpr size_t kEvents = 1024, kSize = 1024;
    std::vector<base::Bytes> events;
    for (size_t i = 0; i < kEvents; ++i) {
      std::vector<uint8_t> e(kSize, static_cast<uint8_t>(i));
      base::store_le<uint32_t>(e.data(), static_cast<uint32_t>(i));
      events.emplace_back(std::move(e));
    }
    auto r = run(a->send_on_stream(*h, std::move(events)));
    ASSERT_TRUE(r) << r.error().display();

    std::vector<bus::StoredEvent> got;
    ASSERT_TRUE(eventually(
        [&] {
          for (auto& e : drain(b, c.stream)) got.push_back(std::move(e));
          return got.size() >= kEvents;
        },
        std::chrono::seconds(30)));
    ASSERT_EQ(got.size(), kEvents);
    std::stable_sort(got.begin(), got.end(),
                     [](const auto& x, const auto& y) { return x.insertion_ts < y.insertion_ts; });
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(base::load_le<uint32_t>(got[i].raw.data()), i) << "once, in send order";
    }
    ASSERT_TRUE(eventually([&] { return a->stream_stats(b->node_id, c.stream)->tx_credit_remaining == 65536u; },
                           std::chrono::seconds(30)))
        << "the last grant, held back for company, still comes";

    const uint64_t data_packets = a->stream_stats(b->node_id, c.stream)->tx_seq;
    const uint64_t grant_packets = b->streams->stream_counters->get(kGrantPackets);
    EXPECT_GE(data_packets, kEvents * (kSize + 4) / kPacketPayloadLimit);
    EXPECT_GE(grant_packets, 1u);
    EXPECT_LT(grant_packets, data_packets) << "a grant answers several data packets";
    if (proxy) {
      EXPECT_GT(proxy->dropped(), 0u);
    }
    shutdown(a);
    shutdown(b);
  }
}

// 1 MB through a 64 KiB window over a link that drops, reorders and
// duplicates: every event arrives once, in send order, without a credit
// stall; then a blackout makes the sender give up and reset the stream once.
TEST_F(StreamTest, ReliableStreamSurvivesALossyLinkAndResetsOnceInABlackout) {
  auto a = node(1), b = node(2);
  std::atomic<bool> blackout{false};
  LossyProxy proxy(a->socket->local_addr(), b->socket->local_addr(), [&](ProxyDir, uint64_t i) {
    if (blackout.load()) return ProxyAction::Drop;
    if (i < 8) return ProxyAction::Deliver;  // the handshake
    switch (i % 17) {
      case 3: return ProxyAction::Drop;
      case 7: return ProxyAction::Hold;
      case 11: return ProxyAction::Duplicate;
      default: return ProxyAction::Deliver;
    }
  });
  link(a, b, proxy.a_side());
  start(a);
  start(b);

  constexpr uint64_t kStream = 41;
  auto h = a->open_stream(b->node_id, kStream,
                          StreamConfig{.window_bytes = 65536, .reliability = Reliability::Reliable});
  ASSERT_TRUE(h);
  constexpr size_t kEvents = 1024, kSize = 1024;
  for (size_t i = 0; i < kEvents; i += 16) {
    std::vector<base::Bytes> batch;
    for (size_t j = i; j < i + 16; ++j) {
      std::vector<uint8_t> e(kSize, static_cast<uint8_t>(j));
      base::store_le<uint32_t>(e.data(), static_cast<uint32_t>(j));
      batch.emplace_back(std::move(e));
    }
    auto r = run(a->send_with_retry(*h, std::move(batch), 4096));
    ASSERT_TRUE(r) << r.error().display();
  }
  std::vector<bus::StoredEvent> got;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& e : drain(b, kStream)) got.push_back(std::move(e));
        return got.size() >= kEvents;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(got.size(), kEvents);
  std::stable_sort(got.begin(), got.end(),
                   [](const auto& x, const auto& y) { return x.insertion_ts < y.insertion_ts; });
  std::set<uint32_t> seen;
  for (size_t i = 0; i < got.size(); ++i) {
    const uint32_t idx = base::load_le<uint32_t>(got[i].raw.data());
    EXPECT_EQ(idx, i) << "in send order";
    EXPECT_TRUE(seen.insert(idx).second) << "exactly once";
  }
  EXPECT_GT(proxy.dropped(), 0u);
  EXPECT_GE(a->streams->stream_counters->get(kRetransmits), 1u);

  // Blackout: nothing is acknowledged any more; the sender gives up and
  // resets once, and the stream's credit and queue go with it. It starts
  // once the transfer has settled: the last grant (and the acknowledgement
  // it carries) may wait for company for up to its delay.
  ASSERT_TRUE(eventually([&] {
    auto s = a->stream_stats(b->node_id, kStream);
    return s && s->tx_credit_remaining == s->tx_window;
  }));
  blackout = true;
  { auto r = run(a->send_on_stream(*h, {bytes_of(100, 9)})); ASSERT_TRUE(r) << r.error().display(); }
  ASSERT_TRUE(eventually([&] { return a->streams->stream_counters->get(kResetChunks) >= 1; },
                         std::chrono::seconds(20)));
  ASSERT_TRUE(eventually([&] { return !a->stream_stats(b->node_id, kStream).has_value(); }));
  auto after = run(a->send_on_stream(*h, {bytes_of(1, 1)}));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, StreamError::Kind::NotConnected);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(a->streams->stream_counters->get(kResetChunks), 1u);
  EXPECT_EQ(a->streams->stream_counters->get(kResetPackets), 1u);
}

}  // namespace
}  // namespace zav::zura
