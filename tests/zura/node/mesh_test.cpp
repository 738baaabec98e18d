// Three started nodes on 127.0.0.1 (A), 127.0.0.2 (R) and 127.0.0.3 (B):
// A and B each hold a direct session with R only, and reach each other
// through R.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/byte_io.h"
#include "node_fixture.h"
#include "zura/channel/channel_id.h"
#include "zura/channel/channel_name.h"
#include "zura/channel/subscriber_roster.h"
#include "zura/identity/entity_keypair.h"
#include "zura/node/channels.h"
#include "zura/node/extension_slots.h"
#include "zura/node/detail/handshake.h"
#include "zura/node/lifecycle.h"
#include "zura/node/peer_transition.h"
#include "zura/node/replication_dispatch.h"
#include "zura/node/routing.h"
#include "zura/node/sessions.h"
#include "zura/transport/noise_handshake.h"
#include "zura/transport/routed_header.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"
#include "zura/transport/session.h"
#include "zura/transport/zav_socket.h"
#include "test_util.h"

namespace zav::zura {
namespace {

using testing::eventually;
using testing::kBound;
using testing::loopback_config;
using testing::NodeTest;

// Keeps every replication message a node receives.
class RecordingRouter : public ReplicationInboundRouter {
 public:
  void try_route(uint64_t sender, std::span<const uint8_t> message) override {
    std::lock_guard lk(mu_);
    got_.emplace_back(sender, std::vector<uint8_t>(message.begin(), message.end()));
  }
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> got() const {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> got_;
};

using testing::join;

rt::Task<void> send_from(std::shared_ptr<ZavSocket> socket, base::Bytes datagram, base::SocketAddr to) {
  auto r = co_await socket->send_to(datagram.span(), to);
  EXPECT_TRUE(r.has_value());
}

// A sync response whose one event makes its frame `frame_size` bytes.
replication::SyncResponse response_of_size(size_t frame_size, uint8_t fill) {
  constexpr size_t kFixed = 63 + 12;
  replication::SyncResponse r;
  r.from_seq = 1;
  r.request_id = fill;
  r.events.push_back({1, base::Bytes(std::vector<uint8_t>(frame_size - kFixed, fill))});
  return r;
}

class MeshTest : public NodeTest {
 protected:
  static ZuraNodeConfig config_on(uint8_t last) {
    auto c = testing::config_at(last);
    c.handshake_timeout = base::Duration::from_secs(2);
    return c;
  }

  void SetUp() override {
    a_ = build(config_on(1));
    r_ = build(config_on(2));
    b_ = build(config_on(3));
    ASSERT_TRUE(a_ && r_ && b_);
    link(r_, a_);
    link(r_, b_);
    for (auto& n : {a_, r_, b_}) start(n);
  }
  void TearDown() override {
    for (auto& n : {a_, r_, b_}) {
      if (n) shutdown(n);
    }
  }

  // A direct session, `initiator` to `responder`, before either starts.
  void link(const std::shared_ptr<ZuraNode>& responder, const std::shared_ptr<ZuraNode>& initiator) {
    connect_pair(initiator, responder);
  }
  void connect_a_to_b_through_r() {
    auto r = run(a_->connect_via(addr_of(r_), b_->noise_static.public_key, b_->node_id));
    ASSERT_TRUE(r) << r.error().to_string();
  }

  static base::SocketAddr addr_of(const std::shared_ptr<ZuraNode>& n) { return n->socket->local_addr(); }
  static uint64_t session_of(const ZuraNode& n, uint64_t peer) {
    return n.sessions->peers.read(peer, [](const PeerInfo& p) { return p.session->session_id(); }).value_or(0);
  }

  std::shared_ptr<ZuraNode> a_, r_, b_;
};

TEST_F(MeshTest, RelayedConnectGivesBothEndsOneSessionThroughTheRelay) {
  connect_a_to_b_through_r();
  const uint64_t sid = session_of(*a_, b_->node_id);
  ASSERT_NE(sid, 0u);
  ASSERT_TRUE(eventually([&] { return session_of(*b_, a_->node_id) == sid; }));

  for (auto [self, peer] : {std::pair{a_, b_}, std::pair{b_, a_}}) {
    auto info = self->sessions->peers.get(peer->node_id);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->direct);
    EXPECT_EQ(info->addr, addr_of(r_));
    EXPECT_EQ(info->relay, r_->node_id);
    EXPECT_EQ(self->routing->router->routing_table()->lookup(peer->node_id), addr_of(r_));
    EXPECT_FALSE(self->sessions->addr_to_node.contains(addr_of(peer)));
  }
  EXPECT_EQ(r_->sessions->peers.size(), 2u) << "the relay holds no session of its own for the pair";
}

// Two relayed connects to one peer at once: the second is refused while
// the first is in flight and retries into a handshake of its own, which
// replaces the first (idle) session on both ends alike.
TEST_F(MeshTest, ConcurrentRelayedConnectsEndInOneSharedSession) {
  auto first = rt::spawn(rt_, a_->connect_via(addr_of(r_), b_->noise_static.public_key, b_->node_id));
  auto second = rt::spawn(rt_, a_->connect_via(addr_of(r_), b_->noise_static.public_key, b_->node_id));
  auto r1 = run(join(&first)), r2 = run(join(&second));
  ASSERT_TRUE(r1 && *r1) << (r1 ? r1->error().to_string() : "no outcome");
  ASSERT_TRUE(r2 && *r2) << (r2 ? r2->error().to_string() : "no outcome");
  const uint64_t sid = session_of(*a_, b_->node_id);
  EXPECT_TRUE(eventually([&] { return session_of(*b_, a_->node_id) == sid; }));
  EXPECT_TRUE(a_->sessions->pending_handshakes.empty());
  EXPECT_EQ(a_->sessions->session_to_node.get(sid), b_->node_id);
  EXPECT_EQ(a_->sessions->session_to_node.size(), 2u) << "R's session and B's current one";
}

// Frames cross the relay in both directions: membership requests with
// their acks, and replication frames up to the largest packet (whose
// relayed datagram is 8210 bytes).
TEST_F(MeshTest, FramesAndMembershipCrossTheRelayBothWays) {
  connect_a_to_b_through_r();
  ASSERT_TRUE(eventually([&] { return b_->sessions->peers.contains(a_->node_id); }));
  auto at_a = std::make_shared<RecordingRouter>(), at_b = std::make_shared<RecordingRouter>();
  a_->set_replication_inbound_router(at_a);
  b_->set_replication_inbound_router(at_b);

  const auto channel = ChannelName::create("mesh.relay");
  ASSERT_TRUE(channel);
  auto sub_ab = run(a_->send_membership_request(b_->node_id, *channel, true, std::nullopt, std::nullopt));
  EXPECT_TRUE(sub_ab) << sub_ab.error().to_string();
  auto sub_ba = run(b_->send_membership_request(a_->node_id, *channel, true, std::nullopt, std::nullopt));
  EXPECT_TRUE(sub_ba) << sub_ba.error().to_string();
  EXPECT_TRUE(b_->channels->roster->is_subscribed(a_->node_id, ChannelId(*channel)));
  EXPECT_TRUE(a_->channels->roster->is_subscribed(b_->node_id, ChannelId(*channel)));

  constexpr size_t kLargestFrame = 8108 - 4;  // one event fills the packet payload
  auto small = run(a_->send_sync_response(b_->node_id, response_of_size(100, 1)));
  EXPECT_TRUE(small) << small.error().to_string();
  auto large_ab = run(a_->send_sync_response(b_->node_id, response_of_size(kLargestFrame, 2)));
  EXPECT_TRUE(large_ab) << large_ab.error().to_string();
  auto large_ba = run(b_->send_sync_response(a_->node_id, response_of_size(kLargestFrame, 3)));
  EXPECT_TRUE(large_ba) << large_ba.error().to_string();

  ASSERT_TRUE(eventually([&] { return at_b->got().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return at_a->got().size() == 1; }));
  const auto got_b = at_b->got();
  EXPECT_EQ(got_b[0].first, a_->node_id);
  EXPECT_EQ(got_b[0].second.size(), 100u);
  EXPECT_EQ(got_b[1].second.size(), kLargestFrame);
  EXPECT_EQ(got_b[1].second.back(), 2);
  const auto got_a = at_a->got();
  EXPECT_EQ(got_a[0].first, b_->node_id);
  EXPECT_EQ(got_a[0].second.size(), kLargestFrame);
}

// The relayed pair upgrades to a direct session with a routed handshake
// sent straight to the peer. The initiator's routes to the peer follow;
// a node behind the relay keeps its route through the relay. The answering
// side has only the initiator's word for who it is: its entity binding of
// the initiator waits for a new proof, which then binds again.
TEST_F(MeshTest, RelayedPairUpgradesToDirect) {
  connect_a_to_b_through_r();
  ASSERT_TRUE(eventually([&] { return b_->sessions->peers.contains(a_->node_id); }));
  const uint64_t relayed_sid = session_of(*a_, b_->node_id);
  const EntityId a_entity = a_->keypair->entity_id(), b_entity = b_->keypair->entity_id();
  ASSERT_EQ(commit_peer_transition(PeerStateCtx::of(*a_), b_->node_id, b_entity), EntityBinding::BoundNow);
  ASSERT_EQ(commit_peer_transition(PeerStateCtx::of(*b_), a_->node_id, a_entity), EntityBinding::BoundNow);
  constexpr uint64_t kBehindRelay = 0xBE41'0000'0000'00C0;
  auto& a_table = *a_->routing->router->routing_table();
  a_table.add_route(kBehindRelay, addr_of(r_));

  auto keys = run(a_->try_connect_via_once(addr_of(b_), b_->noise_static.public_key, b_->node_id));
  ASSERT_TRUE(keys) << keys.error().to_string();
  ASSERT_TRUE(a_->install_peer_transition(b_->node_id, PeerPath::direct(addr_of(b_)), *keys, true, relayed_sid)
                  .installed);

  EXPECT_EQ(a_table.lookup(b_->node_id), addr_of(b_));
  EXPECT_EQ(a_table.lookup(kBehindRelay), addr_of(r_));
  EXPECT_EQ(a_->sessions->addr_to_node.get(addr_of(b_)), b_->node_id);
  auto seen_by_a = a_->sessions->session_routing.view()->eligibility(b_entity);
  ASSERT_TRUE(seen_by_a);
  EXPECT_EQ(*seen_by_a, (SessionEligibilityEntry{SessionPathKind::Direct, b_->node_id, keys->session_id}));

  ASSERT_TRUE(eventually([&] {
    return session_of(*b_, a_->node_id) == keys->session_id &&
           !b_->sessions->session_routing.view()->eligibility(a_entity);
  }));
  EXPECT_EQ(b_->sessions->peers.get(a_->node_id)->addr, addr_of(a_));
  EXPECT_FALSE(b_->sessions->node_entities.contains(a_->node_id));
  EXPECT_EQ(commit_peer_transition(PeerStateCtx::of(*b_), a_->node_id, a_entity), EntityBinding::BoundNow);
  auto seen_by_b = b_->sessions->session_routing.view()->eligibility(a_entity);
  ASSERT_TRUE(seen_by_b);
  EXPECT_EQ(seen_by_b->session_id, keys->session_id);

  // The new session carries traffic both ways without the relay.
  auto at_b = std::make_shared<RecordingRouter>(), at_a = std::make_shared<RecordingRouter>();
  b_->set_replication_inbound_router(at_b);
  a_->set_replication_inbound_router(at_a);
  EXPECT_TRUE(run(a_->send_sync_response(b_->node_id, response_of_size(200, 4))));
  EXPECT_TRUE(run(b_->send_sync_response(a_->node_id, response_of_size(300, 5))));
  EXPECT_TRUE(eventually([&] { return at_b->got().size() == 1 && at_a->got().size() == 1; }));
}

// A node that holds the mesh key and claims A's id through the relay
// replaces B's idle relayed session with A (the initiator of a routed
// handshake shows no key of its own), but not A's entity: B stops counting
// that session as A's entity until the entity is proven over it.
TEST_F(MeshTest, ARoutedTakeoverLosesTheVictimsEntity) {
  connect_a_to_b_through_r();
  ASSERT_TRUE(eventually([&] { return b_->sessions->peers.contains(a_->node_id); }));
  const EntityId a_entity = a_->keypair->entity_id();
  ASSERT_EQ(commit_peer_transition(PeerStateCtx::of(*b_), a_->node_id, a_entity), EntityBinding::BoundNow);
  const uint64_t genuine = session_of(*b_, a_->node_id);

  // The impostor is a peer of R (R relays only for its peers).
  auto m = build(config_on(4));
  ASSERT_TRUE(m);
  auto accepting = rt::spawn(rt_, m->accept(r_->node_id));
  ASSERT_TRUE(eventually([&] { return m->lifecycle->pending_accepts.load() == 1; }));
  ASSERT_TRUE(run(r_->connect(addr_of(m), m->noise_static.public_key, m->node_id)));
  ASSERT_TRUE(run(join(&accepting)));

  std::array<uint8_t, 8> claimed{};
  base::store_le<uint64_t>(claimed.data(), a_->node_id);
  auto hs = NoiseHandshake::initiator_with_prologue(m->config.psk.span(), b_->noise_static.public_key,
                                                    detail::handshake_prologue(a_->node_id, b_->node_id));
  ASSERT_TRUE(hs);
  auto m1 = hs->write_message(claimed);
  ASSERT_TRUE(m1);
  const base::Bytes datagram =
      wrap_routed(RoutedHeader::outgoing(a_->node_id, b_->node_id), detail::handshake_packet(*m1).span());
  run(send_from(m->socket, datagram, addr_of(r_)));

  // Readers see the record before the view of the same change is out.
  ASSERT_TRUE(eventually([&] {
    return session_of(*b_, a_->node_id) != genuine && !b_->sessions->session_routing.view()->eligibility(a_entity);
  }));
  EXPECT_FALSE(b_->sessions->node_entities.contains(a_->node_id));
}

}  // namespace
}  // namespace zav::zura
