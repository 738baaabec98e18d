#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/byte_io.h"
#include "send_fixture.h"
#include "zura/node/send.h"
#include "zura/transport/zav_header.h"

namespace zav::zura {
namespace {

using testing::SendTest;

base::Bytes bytes_of(size_t n, uint8_t fill) { return base::Bytes(std::vector<uint8_t>(n, fill)); }

std::shared_ptr<const bus::Batch> batch_of(uint16_t shard, const std::vector<size_t>& sizes) {
  auto b = std::make_shared<bus::Batch>();
  b->shard_id = shard;
  for (size_t i = 0; i < sizes.size(); ++i) {
    b->events.push_back(bus::InternalEvent{bytes_of(sizes[i], static_cast<uint8_t>(i + 1)), i, shard});
  }
  return b;
}

rt::Task<SendResult> to_node(std::shared_ptr<ZuraNode> n, uint64_t id, uint16_t sub, base::Bytes p) {
  co_return co_await n->send_subprotocol_to_node(id, sub, std::move(p));
}
rt::Task<SendResult> to_addr(std::shared_ptr<ZuraNode> n, base::SocketAddr a, uint16_t sub, base::Bytes p) {
  co_return co_await n->send_subprotocol(a, sub, std::move(p));
}
rt::Task<SendResult> batch_to(std::shared_ptr<ZuraNode> n, base::SocketAddr a, std::shared_ptr<const bus::Batch> b) {
  co_return co_await n->send_to_peer(a, std::move(b));
}

// Detached replies spawn on the calling thread's runtime.
rt::Task<bool> reply_from(NodeSender s, uint64_t id, uint16_t sub, base::Bytes p) {
  co_return spawn_subprotocol_reply(s, id, sub, std::move(p));
}

TEST_F(SendTest, SubprotocolFramesRideTheirOwnStreamWithConsecutiveSequences) {
  auto node = build();
  ASSERT_TRUE(node);
  auto far = direct_peer(*node, 0xB0B, 0x5E55, 0x10);
  node->sessions->peers.read(far.node_id, [](const PeerInfo& p) { p.session->last_seen_ns.store(0); });

  ASSERT_TRUE(run(to_node(node, far.node_id, 0x0E00, base::Bytes::copy_from("first"))));
  ASSERT_TRUE(run(to_addr(node, far.socket->local_addr(), 0x0E00, base::Bytes())));
  ASSERT_TRUE(run(to_node(node, far.node_id, 0x0A00, base::Bytes::copy_from("other"))));

  struct Want {
    uint16_t sub;
    uint64_t seq;
    std::string event;
  };
  for (const Want& w : {Want{0x0E00, 0, "first"}, Want{0x0E00, 1, ""}, Want{0x0A00, 0, "other"}}) {
    auto p = recv_opened(far);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->header.subprotocol_id, w.sub);
    EXPECT_EQ(p->header.stream_id, w.sub);
    EXPECT_EQ(p->header.sequence, w.seq);
    EXPECT_EQ(p->header.flags, 0);
    ASSERT_EQ(p->events.size(), 1u);
    EXPECT_EQ(p->events[0].as_string_view(), w.event);
  }
  bool touched = false;
  node->sessions->peers.read(far.node_id, [&](const PeerInfo& p) { touched = p.session->last_seen_ns.load() != 0; });
  EXPECT_TRUE(touched);
}

TEST_F(SendTest, UnknownPeerFailsAndSendsNothing) {
  auto node = build();
  ASSERT_TRUE(node);
  auto far = direct_peer(*node, 0xB0B, 0x5E55, 0x10);
  const auto stranger = base::SocketAddr::loopback_v4(9);
  std::vector<SendResult> results = {
      run(to_node(node, 0x5151, 0x0E00, base::Bytes::copy_from("x"))),
      run(to_addr(node, stranger, 0x0E00, base::Bytes::copy_from("x"))),
      run(batch_to(node, stranger, batch_of(1, {3}))),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "connection error: unknown peer");
  }
  // Nothing left for the known peer either: its first datagram is this one.
  ASSERT_TRUE(run(to_node(node, far.node_id, 0x0E00, base::Bytes::copy_from("marker"))));
  auto p = recv_opened(far);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->events[0].as_string_view(), "marker");
}

// The receiver refuses a packet over the payload limit, so an event that
// cannot fit one is refused at the call and nothing of its batch leaves: the
// next datagram the peer sees is the marker, with the first sequence
// number of its stream. The limit holds for relayed peers alike.
TEST_F(SendTest, EventsNoPacketCarriesAreRefusedBeforeAnythingLeaves) {
  auto node = build();
  ASSERT_TRUE(node);
  auto far = direct_peer(*node, 0xB0B, 0x5E55, 0x10);
  auto relay = bind(base::SocketAddr::v4({127, 0, 0, 2}, 0));
  const uint64_t relayed_id = 0x1122334455667788;
  (void)testing::link(*node, relayed_id, relay->local_addr(), false, 0xABCD, 0x40);
  const auto addr = far.socket->local_addr();
  const std::string over = "serialization error: event of 8105 bytes exceeds the 8104-byte packet limit";
  const std::string huge = "serialization error: event of 65000 bytes exceeds the 8104-byte packet limit";
  struct Case {
    const char* name;
    SendResult result;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"batch, one byte over", run(batch_to(node, addr, batch_of(3, {8105}))), over},
      {"batch, the oversize one refuses the rest", run(batch_to(node, addr, batch_of(3, {10, 65000, 10}))), huge},
      {"subprotocol by node", run(to_node(node, far.node_id, 0x0E00, bytes_of(8105, 1))), over},
      {"subprotocol by address", run(to_addr(node, addr, 0x0E00, bytes_of(65000, 1))), huge},
      {"subprotocol to a relayed peer", run(to_node(node, relayed_id, 0x0E00, bytes_of(8105, 1))), over},
      {"batch to a relayed peer", run(batch_to(node, relay->local_addr(), batch_of(3, {8105}))), over},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().to_string(), c.error);
  }
  EXPECT_FALSE(run(reply_from(NodeSender::of(*node), far.node_id, 0x0A00, bytes_of(8105, 1))));
  EXPECT_FALSE(recv(relay, base::Duration::from_millis(200))) << "nothing reached the relay";

  ASSERT_TRUE(run(batch_to(node, addr, batch_of(3, {8104}))));
  ASSERT_TRUE(run(to_node(node, far.node_id, 0x0E00, base::Bytes::copy_from("marker"))));
  auto full = recv_opened(far);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->header.stream_id, 3u);
  EXPECT_EQ(full->header.sequence, 0u);
  ASSERT_EQ(full->events.size(), 1u);
  EXPECT_EQ(full->events[0].size(), 8104u);
  auto marker = recv_opened(far);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->header.stream_id, 0x0E00u);
  EXPECT_EQ(marker->header.sequence, 0u);
  EXPECT_EQ(marker->events[0].as_string_view(), "marker");
}

TEST_F(SendTest, FailedSendKeepsItsSequenceAndLeavesActivityAlone) {
  auto node = build();
  ASSERT_TRUE(node);
  auto far = direct_peer(*node, 0xB0B, 0x5E55, 0x10);
  auto session = node->sessions->peers.get(far.node_id)->session;
  session->last_seen_ns.store(0);
  // An IPv6 destination cannot be reached from the node's IPv4 socket.
  const auto unreachable = *base::SocketAddr::parse("[::1]:9");
  testing::install_peer(*node, far.node_id, unreachable, session, true);

  auto r = run(to_node(node, far.node_id, 0x0E00, base::Bytes::copy_from("lost")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().rfind("connection error: send failed: ", 0), 0u) << r.error().to_string();
  EXPECT_EQ(session->last_seen_ns.load(), 0u);

  testing::install_peer(*node, far.node_id, far.socket->local_addr(), session, true);
  ASSERT_TRUE(run(to_node(node, far.node_id, 0x0E00, base::Bytes::copy_from("kept"))));
  auto p = recv_opened(far);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header.sequence, 1u);  // 0 went with the failed send
}

TEST_F(SendTest, BatchesArePackedUpToThePayloadLimitInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::vector<std::vector<size_t>> packets;  // event indexes per packet
  };
  const std::vector<Case> cases = {
      {"two fit, the third starts a packet", {4000, 4000, 4000, 10}, {{0, 1}, {2, 3}}},
      {"exactly the limit stays whole", {8104}, {{0}}},
      {"one byte past the limit splits", {8104, 0}, {{0}, {1}}},
      {"small events share one packet", {1, 2, 3}, {{0, 1, 2}}},
  };
  auto node = build();
  ASSERT_TRUE(node);
  uint8_t seed = 0x20;
  uint64_t id = 0x100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    seed = static_cast<uint8_t>(seed + 8);
    auto far = direct_peer(*node, id, 0x7000 + id, seed);
    ASSERT_TRUE(run(batch_to(node, far.socket->local_addr(), batch_of(3, c.sizes))));
    for (size_t i = 0; i < c.packets.size(); ++i) {
      auto p = recv_opened(far);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->header.subprotocol_id, 0);
      EXPECT_EQ(p->header.stream_id, 3u);
      EXPECT_EQ(p->header.sequence, i);
      EXPECT_EQ(p->header.flags, 0);
      ASSERT_EQ(p->events.size(), c.packets[i].size());
      for (size_t k = 0; k < c.packets[i].size(); ++k) {
        const size_t idx = c.packets[i][k];
        EXPECT_EQ(p->events[k].size(), c.sizes[idx]);
        if (c.sizes[idx] != 0) {
          EXPECT_EQ(p->events[k].span()[0], static_cast<uint8_t>(idx + 1));
        }
      }
    }
  }
}

TEST_F(SendTest, ReliableStreamsMarkEveryPacketAndEmptyBatchesSendNothing) {
  auto node = build();
  ASSERT_TRUE(node);
  auto far = direct_peer(*node, 0xB0B, 0x5E55, 0x10);
  auto session = node->sessions->peers.get(far.node_id)->session;
  (void)session->open_stream_full(7, true, 1, 65536);
  session->last_seen_ns.store(0);

  ASSERT_TRUE(run(batch_to(node, far.socket->local_addr(), batch_of(7, {}))));
  EXPECT_NE(session->last_seen_ns.load(), 0u);
  ASSERT_TRUE(run(batch_to(node, far.socket->local_addr(), batch_of(7, {5000, 5000}))));
  for (uint64_t seq : {0u, 1u}) {
    auto p = recv_opened(far);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->header.sequence, seq);  // the empty batch took no number
    EXPECT_EQ(p->header.flags, FLAG_RELIABLE);
  }
}

// A relayed peer's path address is its relay's, which holds no session with
// it: every sealed packet must carry the routed header or the relay drops it.
TEST_F(SendTest, PacketsToARelayedPeerTravelInsideTheRoutedHeader) {
  auto node = build();
  ASSERT_TRUE(node);
  auto relay = bind(base::SocketAddr::v4({127, 0, 0, 2}, 0));
  const uint64_t far_id = 0x1122334455667788;
  auto far_session = testing::link(*node, far_id, relay->local_addr(), false, 0xABCD, 0x40);

  ASSERT_TRUE(run(to_node(node, far_id, 0x0E00, base::Bytes::copy_from("through"))));
  ASSERT_TRUE(run(reply_from(NodeSender::of(*node), far_id, 0x0A00, base::Bytes::copy_from("reply"))));

  std::vector<uint8_t> want(18);
  base::store_le<uint16_t>(want.data(), 0x5452);
  want[2] = 16;
  base::store_le<uint32_t>(want.data() + 6, static_cast<uint32_t>(node->node_id));
  base::store_le<uint64_t>(want.data() + 10, far_id);
  for (const char* text : {"through", "reply"}) {
    auto d = recv(relay);
    ASSERT_TRUE(d);
    auto all = d->first.span();
    ASSERT_GT(all.size(), 18u + kHeaderSize);
    EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.begin() + 18), want);
    auto inner = ParsedPacket::parse(d->first.slice(18, all.size() - 18), d->second);
    ASSERT_TRUE(inner);
    auto opened = far_session->open_data_packet(*inner);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->events[0].as_string_view(), text);
  }
}

}  // namespace
}  // namespace zav::zura
