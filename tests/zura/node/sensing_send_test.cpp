// Sensing frames on the node's send path: the stream id is the caller's,
// the session's sequence is consumed only for frames that are built, and
// frames without a usable peer are dropped without a send.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/byte_io.h"
#include "send_fixture.h"
#include "zura/node/routing.h"
#include "zura/node/sensing_send.h"
#include "zura/sensing/interest_frame.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"

namespace zav::zura {
namespace {

using testing::SendTest;

class SensingSendTest : public SendTest {
 protected:
  // A far end on 127.0.0.2, directly linked to the node on 127.0.0.1.
  FarEnd second_host(ZuraNode& node, uint64_t peer_id, uint64_t session_id, uint8_t seed) {
    FarEnd f{bind(base::SocketAddr::v4({127, 0, 0, 2}, 0)), nullptr, peer_id};
    f.session = testing::link(node, peer_id, f.socket->local_addr(), true, session_id, seed);
    return f;
  }
};

TEST_F(SensingSendTest, FramesArriveOnTheStreamGiven) {
  auto node = build();
  ASSERT_TRUE(node);
  auto far = second_host(*node, 0xB0B, 0x5E55, 0x20);
  auto port = sensing_node_port(node);
  const auto dereg = *sensing::encode_interest_frame(sensing::SensingInterestFrame::deregister({}, 5));
  ASSERT_TRUE(port->spawn_sensing_frame_send(far.node_id, sensing::kInterestSubprotocol, dereg));
  ASSERT_TRUE(port->spawn_sensing_frame_send(far.node_id, sensing::kAttestationSubprotocol, {1, 2, 3}, 0x10C03));
  ASSERT_TRUE(port->spawn_sensing_frame_send(far.node_id, sensing::kAttestationSubprotocol, {4}, 0x10C03));
  struct Want {
    uint16_t sub;
    uint64_t stream;
    uint64_t seq;
    std::vector<uint8_t> event;
  };
  std::vector<Want> wants{{0x0C02, 0x0C02, 0, dereg}, {0x0C03, 0x10C03, 0, {1, 2, 3}}, {0x0C03, 0x10C03, 1, {4}}};
  std::vector<Want> got;
  for (size_t i = 0; i < wants.size(); ++i) {
    auto p = recv_opened(far);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->events.size(), 1u);
    auto span = p->events[0].span();
    got.push_back({p->header.subprotocol_id, p->header.stream_id, p->header.sequence, {span.begin(), span.end()}});
    EXPECT_EQ(p->header.flags, 0);
  }
  // The sends run in tasks of their own; the two streams may interleave.
  std::sort(got.begin(), got.end(), [](const Want& a, const Want& b) { return std::pair(a.stream, a.seq) < std::pair(b.stream, b.seq); });
  for (size_t i = 0; i < wants.size(); ++i) {
    EXPECT_EQ(got[i].sub, wants[i].sub) << i;
    EXPECT_EQ(got[i].stream, wants[i].stream) << i;
    EXPECT_EQ(got[i].seq, wants[i].seq) << i;
    EXPECT_EQ(got[i].event, wants[i].event) << i;
  }
}

TEST_F(SensingSendTest, UnusableDestinationsAreDropped) {
  auto node = build();
  ASSERT_TRUE(node);
  auto far = second_host(*node, 0xB0B, 0x5E55, 0x20);
  // Neither a peer nor routable.
  EXPECT_FALSE(spawn_sensing_frame_send(*node, 0xDEAD, sensing::kInterestSubprotocol, base::Bytes(), 0x0C02));
  // A route whose next hop is no peer of ours.
  auto table = node->routing->router->routing_table();
  table->add_route(0xFEED, base::SocketAddr::v4({127, 0, 0, 3}, 9));
  EXPECT_FALSE(spawn_sensing_frame_send(*node, 0xFEED, sensing::kInterestSubprotocol, base::Bytes(), 0x0C02));
  // A route through the far end: the frame goes to it, on the stream given.
  table->add_route(0xCAFE, far.socket->local_addr());
  EXPECT_TRUE(spawn_sensing_frame_send(*node, 0xCAFE, sensing::kInterestSubprotocol, base::Bytes::copy_from("r"), 0x0C02));
  auto p = recv_opened(far);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header.stream_id, 0x0C02u);
  EXPECT_EQ(p->header.sequence, 0u);
  // A partitioned peer gets nothing, and no sequence is consumed.
  node->sessions->partitioned_addrs.insert(far.socket->local_addr());
  EXPECT_FALSE(spawn_sensing_frame_send(*node, far.node_id, sensing::kInterestSubprotocol, base::Bytes(), 0x0C02));
  node->sessions->partitioned_addrs.remove(far.socket->local_addr());
  EXPECT_TRUE(spawn_sensing_frame_send(*node, far.node_id, sensing::kInterestSubprotocol, base::Bytes(), 0x0C02));
  p = recv_opened(far);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header.sequence, 1u);
  // An address that leads back to the node itself.
  const auto own = base::SocketAddr::v4({127, 0, 0, 4}, 9);
  node->sessions->addr_to_node.insert_or_assign(own, node->node_id);
  table->add_route(0xF00D, own);
  EXPECT_FALSE(spawn_sensing_frame_send(*node, 0xF00D, sensing::kInterestSubprotocol, base::Bytes(), 0x0C02));
}

// A peer reached through a relay gets the frame sealed for itself inside
// the routed header, not sealed for the relay that carries it.
TEST_F(SensingSendTest, RelayedPeersGetTheirOwnSealedFrame) {
  auto node = build();
  ASSERT_TRUE(node);
  auto relay = second_host(*node, 0xAE1A, 0x5E56, 0x30);
  const uint64_t far_id = 0x1122334455667788;
  auto far_session = testing::link(*node, far_id, relay.socket->local_addr(), false, 0xABCD, 0x40);
  ASSERT_TRUE(spawn_sensing_frame_send(*node, far_id, sensing::kAttestationSubprotocol, base::Bytes::copy_from("b"),
                                       0x10C03));
  auto d = recv(relay.socket);
  ASSERT_TRUE(d);
  auto all = d->first.span();
  ASSERT_GT(all.size(), 18u);
  EXPECT_EQ(base::load_le<uint64_t>(all.data() + 10), far_id);
  auto inner = ParsedPacket::parse(d->first.slice(18, all.size() - 18), d->second);
  ASSERT_TRUE(inner);
  auto opened = far_session->open_data_packet(*inner);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header.stream_id, 0x10C03u);
  EXPECT_EQ(opened->events[0].as_string_view(), "b");
}

}  // namespace
}  // namespace zav::zura
