// Route withdrawals fed as an authenticated peer: which events are taken,
// what they remove, when the node mends the loss itself and when it floods.
#include <gtest/gtest.h>

#include "base/byte_io.h"
#include "inbound_fixture.h"
#include "zura/capability/proximity.h"
#include "zura/node/inbound/wire.h"
#include "zura/node/routing.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"

namespace zav::zura::testing {
namespace {

constexpr uint64_t kDest = 0x0D0D'0000'0000'0001;
constexpr uint64_t kOther = 0x0A0A;

class WithdrawalTest : public InboundTest {
 protected:
  void SetUp() override {
    InboundTest::SetUp();
    other = socket_on(base::SocketAddr::loopback_v4(0));
    ASSERT_TRUE(other);
    install_peer(kOther, other->local_addr(), 0x77, 1);
  }

  RoutingTable& table() { return *node->routing->router->routing_table(); }

  static base::Bytes withdrawal(uint64_t dest, uint64_t seq, size_t size = 16) {
    std::vector<uint8_t> b(size);
    if (size >= 16) {
      base::store_le<uint64_t>(b.data(), dest);
      base::store_le<uint64_t>(b.data() + 8, seq);
    }
    return base::Bytes::copy_from(b);
  }

  void feed_withdrawals(std::vector<base::Bytes> events) {
    feed(seal(0x0C01, 0x0C01, next_seq++, std::move(events)));
  }

  // The route to kDest runs through the feeding peer only.
  void route_dest_through_peer() { (void)table().add_authenticated_route(kDest, peer_addr, kPeerId); }

  // The withdrawal frames `s` receives within `d`.
  std::vector<std::pair<uint64_t, uint64_t>> withdrawals_at(const std::shared_ptr<ZavSocket>& s,
                                                            std::shared_ptr<ZavSession> as,
                                                            base::Duration d = base::Duration::from_millis(300)) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    while (auto got = receive(s, d)) {
      auto parsed = ParsedPacket::parse(got->first, node->socket->local_addr());
      if (!parsed) continue;
      auto opened = as->open_data_packet(*parsed);
      if (!opened || opened->header.subprotocol_id != 0x0C01) continue;
      for (const auto& ev : opened->events) {
        if (ev.size() == 16) out.emplace_back(base::load_le<uint64_t>(ev.data()), base::load_le<uint64_t>(ev.data() + 8));
      }
    }
    return out;
  }

  std::shared_ptr<ZavSession> other_side() {
    return ZavSession::create(session_keys(true, 0x77, 1), node->socket->local_addr(), 4, false);
  }

  std::shared_ptr<ZavSocket> other;
  uint64_t next_seq = 1;
};

TEST_F(WithdrawalTest, MalformedOrSelfReferringEventsChangeNothing) {
  route_dest_through_peer();
  feed_withdrawals({withdrawal(kDest, 1, 15), withdrawal(kDest, 1, 17), withdrawal(kPeerId, 1),
                    withdrawal(node->node_id, 1)});
  EXPECT_EQ(table().lookup(kDest), peer_addr);
  EXPECT_TRUE(withdrawals_at(other, other_side()).empty());
}

TEST_F(WithdrawalTest, StaleSequenceIsRefusedAndAHigherOneIsTaken) {
  route_dest_through_peer();
  feed_withdrawals({withdrawal(kDest, 5)});
  EXPECT_FALSE(table().lookup(kDest));
  route_dest_through_peer();
  feed_withdrawals({withdrawal(kDest, 5)});
  EXPECT_EQ(table().lookup(kDest), peer_addr) << "same sequence again";
  feed_withdrawals({withdrawal(kDest, 6)});
  EXPECT_FALSE(table().lookup(kDest));
}

TEST_F(WithdrawalTest, RemovesTheSendersEdgeToTheDestination) {
  auto& g = *node->routing->proximity;
  const auto s = inbound::key_of_node_id(kPeerId), d = inbound::key_of_node_id(kDest);
  g.insert_or_update_edge(s, d, 0);
  g.insert_or_update_edge(d, s, 0);
  feed_withdrawals({withdrawal(kDest, 1)});
  EXPECT_FALSE(g.get_edge(s, d));
  EXPECT_TRUE(g.get_edge(d, s)) << "one direction only";
}

TEST_F(WithdrawalTest, LastRouteGoneWithNoOtherPathFloodsToEveryPeerButSenderAndDestination) {
  auto partitioned = socket_on(base::SocketAddr::loopback_v4(0));
  ASSERT_TRUE(partitioned);
  install_peer(0x0B0B, partitioned->local_addr(), 0x78, 2);
  node->sessions->partitioned_addrs.insert(partitioned->local_addr());
  route_dest_through_peer();
  feed_withdrawals({withdrawal(kDest, 1)});
  auto first = receive(other, base::Duration::from_millis(1000));
  ASSERT_TRUE(first);
  // Within the second the same key floods no more.
  route_dest_through_peer();
  feed_withdrawals({withdrawal(kDest, 2)});
  EXPECT_FALSE(table().lookup(kDest));

  auto side = other_side();
  auto parsed = ParsedPacket::parse(first->first, node->socket->local_addr());
  ASSERT_TRUE(parsed);
  auto opened = side->open_data_packet(*parsed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header.subprotocol_id, 0x0C01);
  ASSERT_EQ(opened->events.size(), 1u);
  EXPECT_EQ(opened->events[0].size(), 16u);
  EXPECT_EQ(base::load_le<uint64_t>(opened->events[0].data()), kDest);
  EXPECT_EQ(base::load_le<uint64_t>(opened->events[0].data() + 8), 0u) << "a node's first flood carries 0";
  EXPECT_TRUE(withdrawals_at(other, side, base::Duration::from_millis(200)).empty());
  EXPECT_FALSE(receive(peer_socket, base::Duration::from_millis(100))) << "not back to the sender";
  EXPECT_FALSE(receive(partitioned, base::Duration::from_millis(100)));
}

TEST_F(WithdrawalTest, AHealthyDirectDestinationGetsADirectRouteAndNoFlood) {
  auto dest = socket_on(base::SocketAddr::loopback_v4(0));
  ASSERT_TRUE(dest);
  install_peer(kDest, dest->local_addr(), 0x79, 3);
  (void)table().add_authenticated_route(kDest, peer_addr, kPeerId);
  feed_withdrawals({withdrawal(kDest, 1)});
  auto route = table().lookup_authenticated(kDest);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->first, kDest);
  EXPECT_EQ(route->second, dest->local_addr());
  EXPECT_TRUE(withdrawals_at(other, other_side()).empty());
}

TEST_F(WithdrawalTest, ANeighbourOnAGraphPathMendsTheRouteWithItsLength) {
  auto& g = *node->routing->proximity;
  const auto self = inbound::key_of_node_id(node->node_id);
  g.insert_or_update_edge(self, inbound::key_of_node_id(kOther), 0);
  g.insert_or_update_edge(inbound::key_of_node_id(kOther), inbound::key_of_node_id(kDest), 0);
  route_dest_through_peer();
  feed_withdrawals({withdrawal(kDest, 1)});
  ASSERT_TRUE(eventually([&] { return table().lookup_authenticated(kDest).has_value(); }));
  auto obs = table().observe(kDest);
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->authenticated.via, kOther);
  EXPECT_EQ(obs->authenticated.next_hop_addr, other->local_addr());
  EXPECT_EQ(obs->authenticated.metric, 3u);
  EXPECT_TRUE(withdrawals_at(other, other_side()).empty());
}

TEST_F(WithdrawalTest, ARouteThatRemainsIsNeitherRepairedNorFlooded) {
  table().add_route(kDest, other->local_addr());
  route_dest_through_peer();
  feed_withdrawals({withdrawal(kDest, 1)});
  EXPECT_EQ(table().lookup(kDest), other->local_addr());
  EXPECT_TRUE(withdrawals_at(other, other_side()).empty());
}

class WithdrawalOffTest : public WithdrawalTest {
  ZuraNodeConfig node_config() override {
    auto c = loopback_config();
    c.route_withdrawal_enabled = false;
    return c;
  }
};

TEST_F(WithdrawalOffTest, DisabledWithdrawalsAreIgnored) {
  route_dest_through_peer();
  feed_withdrawals({withdrawal(kDest, 1)});
  EXPECT_EQ(table().lookup(kDest), peer_addr);
}

}  // namespace
}  // namespace zav::zura::testing
