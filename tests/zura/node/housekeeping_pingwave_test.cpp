// Event pingwaves under their limiter, the hop budget of received
// pingwaves, and the authenticated route a heartbeat keeps alive.
#include <gtest/gtest.h>

#include <set>

#include "inbound_fixture.h"
#include "zura/capability/proximity.h"
#include "zura/node/housekeeping.h"
#include "zura/node/inbound/wire.h"
#include "zura/node/routing.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"

namespace zav::zura::testing {
namespace {

class PingwaveTest : public InboundTest {
 protected:
  rt::Task<void> request(base::Duration spacing, uint8_t extra) {
    spawn_event_pingwave(node->routing, spacing, node->socket, node->sessions, extra);
    co_return;
  }
  void ask(base::Duration spacing, uint8_t extra = 0) {
    zav::testing::run_within(rt_, kBound, request(spacing, extra));
  }
  // Sequence numbers of this node's pingwaves `s` receives, until `quiet`
  // passes with nothing.
  std::vector<uint64_t> own_pingwaves(const std::shared_ptr<ZavSocket>& s, base::Duration quiet) {
    std::vector<uint64_t> seqs;
    while (auto got = receive(s, quiet)) {
      if (got->first.size() != inbound::kPingwaveSize) continue;
      auto pw = inbound::decode_pingwave(got->first.span());
      if (pw && inbound::node_id_of_key(pw->origin) == node->node_id) seqs.push_back(pw->sequence);
    }
    return seqs;
  }
};

TEST_F(PingwaveTest, AfterAHandshakeTwoRoundsGoOutWithDifferentSequences) {
  ask(base::Duration::from_millis(250), 1);
  auto seqs = own_pingwaves(peer_socket, base::Duration::from_millis(400));
  ASSERT_EQ(seqs.size(), 2u);
  EXPECT_NE(seqs[0], seqs[1]);
}

TEST_F(PingwaveTest, RequestsInsideTheSpacingShareOneDeferredSingleRound) {
  const auto spacing = base::Duration::from_millis(300);
  ask(spacing);     // floods now
  ask(spacing, 1);  // deferred, one round whatever it asked for
  ask(spacing, 1);  // coalesced
  auto seqs = own_pingwaves(peer_socket, base::Duration::from_millis(700));
  EXPECT_EQ(seqs.size(), 2u);
  std::lock_guard lk(node->routing->event_pingwave_state.mu);
  EXPECT_FALSE(node->routing->event_pingwave_state.deferred_pending);
}

TEST_F(PingwaveTest, NeverSpacingAndPartitionedPeersGetNothing) {
  ask(base::Duration::never());
  EXPECT_TRUE(own_pingwaves(peer_socket, base::Duration::from_millis(200)).empty());
  node->sessions->partitioned_addrs.insert(peer_addr);
  ask(base::Duration::zero());
  EXPECT_TRUE(own_pingwaves(peer_socket, base::Duration::from_millis(200)).empty());
}

TEST_F(PingwaveTest, AForgedHopBudgetIsCutToTheOneEveryNodeWrites) {
  auto other = socket_on(base::SocketAddr::loopback_v4(0));
  ASSERT_TRUE(other);
  install_peer(0x0A, other->local_addr(), 0x1A, 1);
  Pingwave pw;
  pw.origin = inbound::key_of_node_id(0x0C1);
  pw.sequence = 9;
  pw.hop_budget = 255;
  pw.hop_count = 0;
  feed(base::Bytes::copy_from(inbound::encode_pingwave(pw)));
  auto fwd = receive(other);
  ASSERT_TRUE(fwd);
  auto copy = inbound::decode_pingwave(fwd->first.span());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->hop_budget, 2) << "budget 3, one hop spent";
  EXPECT_EQ(copy->hop_count, 1);
}

TEST_F(PingwaveTest, AnAuthenticHeartbeatRenewsThePeersAuthenticatedRoute) {
  auto& table = *node->routing->router->routing_table();
  table.clear_authenticated_via(kPeerId);
  ASSERT_FALSE(table.lookup_authenticated(kPeerId));
  feed(peer->build_heartbeat());
  auto route = table.lookup_authenticated(kPeerId);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->first, kPeerId);
  EXPECT_EQ(route->second, peer_addr);

  // A heartbeat from another address proves nothing about the peer's own.
  table.clear_authenticated_via(kPeerId);
  feed(peer->build_heartbeat(), base::SocketAddr::v4({127, 0, 0, 1}, 7));
  EXPECT_FALSE(table.lookup_authenticated(kPeerId));
}

}  // namespace
}  // namespace zav::zura::testing
