// Rendezvous connect on three started nodes on 127.0.0.1 (A), 127.0.0.2
// (the coordinator R) and 127.0.0.3 (B); A and B each hold a direct
// session with R only. NAT classes and published addresses are planted in
// the nodes' capability folds as announcements would put them there.
#include <gtest/gtest.h>

#include "node_fixture.h"
#include "upgrade_fixture.h"
#include "zura/node/routing.h"
#include "zura/node/sessions.h"
#include "zura/node/traversal.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"
#include "zura/transport/session.h"
#include "zura/transport/traversal_error.h"
#include "zura/transport/traversal_stats.h"

namespace zav::zura {
namespace {

using base::Duration;
using testing::eventually;
using testing::NodeTest;
using Outcome = base::Result<uint64_t, TraversalError>;

rt::Task<Outcome> direct(std::shared_ptr<ZuraNode> from, std::shared_ptr<ZuraNode> to, uint64_t coordinator) {
  co_return co_await from->connect_direct(to->node_id, to->noise_static.public_key, coordinator);
}
rt::Task<Outcome> direct_auto(std::shared_ptr<ZuraNode> from, std::shared_ptr<ZuraNode> to) {
  co_return co_await from->connect_direct_auto(to->node_id, to->noise_static.public_key);
}

class RendezvousConnectTest : public NodeTest {
 protected:
  static ZuraNodeConfig config_on(uint8_t last) {
    auto c = testing::config_at(last);
    c.handshake_timeout = Duration::from_millis(500);
    c.handshake_retries = 1;
    return c;
  }
  void SetUp() override {
    a_ = build(config_on(1));
    r_ = build(config_on(2));
    b_ = build(config_on(3));
    ASSERT_TRUE(a_ && r_ && b_);
    connect_pair(a_, r_);
    connect_pair(b_, r_);
    for (auto& n : {a_, r_, b_}) start(n);
  }
  void TearDown() override {
    for (auto& n : {a_, r_, b_}) {
      if (n) shutdown(n);
    }
  }
  void classes(NatClass own, const char* peer_tag, std::optional<base::SocketAddr> published) {
    a_->traversal->nat_class.store(static_cast<uint8_t>(own));
    testing::plant_capability(*a_, b_->node_id, {peer_tag}, published);
  }
  std::optional<PeerInfo> a_sees_b() const { return a_->sessions->peers.get(b_->node_id); }
  TraversalStatsSnapshot stats() const { return a_->traversal->traversal_stats->snapshot(); }
  static base::SocketAddr addr_of(const std::shared_ptr<ZuraNode>& n) { return n->socket->local_addr(); }
  // Whether A ever sent a rendezvous message to R.
  bool asked_r() const {
    auto info = a_->sessions->peers.get(r_->node_id);
    return info && info->session->find_stream(kSubprotocolRendezvous) != nullptr;
  }
  std::shared_ptr<ZavSocket> dead_socket() {
    auto s = run(testing::bind_raw(base::SocketAddr::v4({127, 0, 0, 3}, 0)));
    EXPECT_TRUE(s);
    return s ? *s : nullptr;
  }

  std::shared_ptr<ZuraNode> a_, r_, b_;
};

TEST_F(RendezvousConnectTest, DirectPairHandshakesWithThePublishedAddressAndIndexesIt) {
  classes(NatClass::Open, "nat:cone", addr_of(b_));
  auto r = run(direct(a_, b_, 0));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, b_->node_id);
  ASSERT_TRUE(a_sees_b());
  EXPECT_EQ(a_sees_b()->addr, addr_of(b_));
  EXPECT_EQ(a_->sessions->addr_to_node.get(addr_of(b_)), b_->node_id) << "the routed path is B's own address";
  EXPECT_EQ(stats(), TraversalStatsSnapshot{}) << "a plain success touches no counter";

  // Already there: no second handshake.
  const uint64_t sid = a_sees_b()->session->session_id();
  auto again = run(direct(a_, b_, 0));
  ASSERT_TRUE(again);
  EXPECT_EQ(a_sees_b()->session->session_id(), sid);
}

TEST_F(RendezvousConnectTest, DirectPairFailuresAndTheRoutedFallback) {
  // Nothing published: refused before any handshake, route or not.
  a_->routing->router->routing_table()->add_route(b_->node_id, addr_of(r_));
  classes(NatClass::Unknown, "nat:open", std::nullopt);
  auto none = run(direct(a_, b_, 0));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "peer-not-reachable");
  EXPECT_FALSE(a_sees_b());

  // A published address that never answers, with a route behind it.
  auto dead = dead_socket();
  testing::plant_capability(*a_, b_->node_id, {"nat:open"}, dead->local_addr(), 2);
  auto routed = run(direct(a_, b_, 0));
  ASSERT_TRUE(routed) << routed.error().to_string();
  EXPECT_EQ(stats().relay_fallbacks, 1u);
  EXPECT_EQ(a_sees_b()->addr, addr_of(r_));
  EXPECT_FALSE(a_->sessions->addr_to_node.contains(dead->local_addr()));
}

TEST_F(RendezvousConnectTest, DirectPairWithoutARouteReportsTheRoutedError) {
  // A node nobody has a route to, whose published address never answers.
  constexpr uint64_t kStranger = 0x5712'0000'0000'00AB;
  auto dead = dead_socket();
  testing::plant_capability(*a_, kStranger, {"nat:open"}, dead->local_addr());
  auto r = run(a_->connect_direct(kStranger, StaticKeypair::generate().public_key, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TraversalErrorKind::Transport);
  EXPECT_EQ(r.error().to_string(), "transport: connection error: connect_routed: no route to peer 0x57120000000000ab");
  EXPECT_EQ(stats().relay_fallbacks, 0u);
}

TEST_F(RendezvousConnectTest, RoutedOnlyPairsGoThroughTheCoordinatorWithoutAPunchRequest) {
  const std::pair<NatClass, const char*> pairs[] = {{NatClass::Symmetric, "nat:symmetric"},
                                                    {NatClass::Unknown, "nat:symmetric"}};
  uint64_t fallbacks = 0;
  for (const auto& [own, tag] : pairs) {
    a_->traversal->nat_class.store(static_cast<uint8_t>(own));
    testing::plant_capability(*a_, b_->node_id, {tag}, addr_of(b_), ++fallbacks);
    auto r = run(direct(a_, b_, r_->node_id));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(stats().relay_fallbacks, fallbacks);
    EXPECT_EQ(a_sees_b()->addr, addr_of(r_));
    EXPECT_FALSE(asked_r());
    // Drop the session so the next pair handshakes again.
    (void)a_->sessions->peers.remove(b_->node_id);
  }
  EXPECT_EQ(stats().punches_attempted, 0u);
  EXPECT_EQ(stats().punch_timeouts, 0u);
}

TEST_F(RendezvousConnectTest, PunchPairWithoutAReachableCoordinatorSendsNothing) {
  classes(NatClass::Cone, "nat:cone", addr_of(b_));
  for (uint64_t coordinator : {uint64_t{0}, uint64_t{0xC0FFEE}}) {
    auto r = run(direct(a_, b_, coordinator));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TraversalErrorKind::PeerNotReachable);
  }
  EXPECT_FALSE(asked_r());
  EXPECT_TRUE(a_->traversal->punch_ack_waiters.empty());
}

TEST_F(RendezvousConnectTest, RejectedPunchFallsBackThroughTheCoordinator) {
  // R knows no public address of B and refuses the introduction.
  classes(NatClass::Cone, "nat:cone", addr_of(b_));
  auto r = run(direct(a_, b_, r_->node_id));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(asked_r());
  auto s = stats();
  EXPECT_EQ(s.punch_rejections, 1u);
  EXPECT_EQ(s.punches_attempted, 0u);
  EXPECT_EQ(s.punch_timeouts, 0u);
  EXPECT_EQ(s.relay_fallbacks, 1u);
  EXPECT_EQ(a_sees_b()->addr, addr_of(r_));
  EXPECT_TRUE(a_->traversal->punch_ack_waiters.empty()) << "the failed punch cleans its acknowledgement entry";
  EXPECT_TRUE(a_->traversal->punch_introduce_waiters.empty());
}

// The whole exchange on loopback: R introduces the two, both fire
// keepalives, each acknowledges the other's through R, and A handshakes
// with the punched address.
TEST_F(RendezvousConnectTest, AcknowledgedPunchHandshakesWithThePunchedAddress) {
  classes(NatClass::Cone, "nat:cone", addr_of(b_));
  testing::plant_capability(*r_, b_->node_id, {"nat:cone"}, addr_of(b_));
  testing::plant_capability(*b_, a_->node_id, {"nat:cone"}, addr_of(a_));
  auto r = run(direct(a_, b_, r_->node_id));
  ASSERT_TRUE(r) << r.error().to_string();
  auto s = stats();
  EXPECT_EQ(s.punches_attempted, 1u);
  EXPECT_EQ(s.punches_succeeded, 1u);
  EXPECT_EQ(s.relay_fallbacks, 0u);
  EXPECT_EQ(s.punch_rejections, 0u);
  EXPECT_EQ(a_sees_b()->addr, addr_of(b_));
  EXPECT_EQ(a_->sessions->addr_to_node.get(addr_of(b_)), b_->node_id);
  EXPECT_TRUE(a_->traversal->punch_ack_waiters.empty());
}

TEST_F(RendezvousConnectTest, UnacknowledgedPunchTimesOutIntoTheRelay) {
  // B's published address is dead, and B has nothing from A to aim at: no
  // keepalive reaches either end.
  auto dead = dead_socket();
  classes(NatClass::Cone, "nat:cone", dead->local_addr());
  testing::plant_capability(*r_, b_->node_id, {"nat:cone"}, dead->local_addr());
  auto r = run(direct(a_, b_, r_->node_id));
  ASSERT_TRUE(r) << r.error().to_string();
  auto s = stats();
  EXPECT_EQ(s.punches_attempted, 1u);
  EXPECT_EQ(s.punch_timeouts, 1u);
  EXPECT_EQ(s.punches_succeeded, 0u);
  EXPECT_EQ(s.relay_fallbacks, 1u);
  EXPECT_EQ(a_sees_b()->addr, addr_of(r_));
  EXPECT_TRUE(a_->traversal->punch_ack_waiters.empty());
}

TEST_F(RendezvousConnectTest, AutoPicksTheCoordinatorOrReportsThatThereIsNone) {
  classes(NatClass::Symmetric, "nat:symmetric", std::nullopt);
  auto via_r = run(direct_auto(a_, b_));
  ASSERT_TRUE(via_r) << via_r.error().to_string();
  EXPECT_EQ(a_sees_b()->addr, addr_of(r_)) << "R, the only direct peer, relays";
  EXPECT_EQ(stats().relay_fallbacks, 1u);

  // Toward R itself no other node is at hand.
  testing::plant_capability(*a_, r_->node_id, {"nat:symmetric"}, std::nullopt);
  auto none = run(direct_auto(a_, r_));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "rendezvous-no-relay");
  EXPECT_EQ(stats().rendezvous_no_relay, 1u);
}

}  // namespace
}  // namespace zav::zura
