// A subnet gateway passes on protected hops only: plain relayed packets for
// other nodes stop there.
#include <gtest/gtest.h>

#include "inbound_fixture.h"
#include "zura/node/subnets.h"
#include "zura/transport/routed_header.h"

namespace zav::zura::testing {

bool make_gateway(NodeSubnets& subnets);

namespace {

class InboundGatewayTest : public InboundTest {};

TEST_F(InboundGatewayTest, AGatewayDropsRelayedPacketsForOtherNodes) {
  auto next_hop = socket_on(base::SocketAddr::loopback_v4(0));
  ASSERT_TRUE(next_hop);
  constexpr uint64_t kFar = 0xFA5;
  install_peer(kFar, next_hop->local_addr(), 0x2F, 3);  // a route to it through its own address
  const auto forward = [&] {
    RoutedHeader h = RoutedHeader::outgoing(kPeerId, kFar);
    feed(wrap_routed(h, seal(0, 8, 1, {text("x")}).span()));
  };
  forward();
  ASSERT_TRUE(receive(next_hop)) << "an ordinary node relays";

  ASSERT_TRUE(make_gateway(*node->subnets));
  forward();
  EXPECT_FALSE(receive(next_hop, base::Duration::from_millis(150)));
}

}  // namespace
}  // namespace zav::zura::testing
