// Peer transitions and the session view over a built (not started) node:
// the tables, routes and published views each change leaves behind.
#include <gtest/gtest.h>

#include <limits>

#include "node_fixture.h"
#include "zura/identity/entity_keypair.h"
#include "zura/node/org.h"
#include "zura/node/peer_transition.h"
#include "zura/node/routing.h"
#include "zura/node/sessions.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"
#include "zura/transport/session.h"

namespace zav::zura {
namespace {

using testing::NodeTest;

base::SocketAddr addr(uint8_t last, uint16_t port) { return base::SocketAddr::v4({127, 0, 0, last}, port); }

SessionKeys keys_with(uint64_t session_id, uint8_t static_fill = 0) {
  SessionKeys k{};
  k.session_id = session_id;
  k.remote_static.fill(static_fill);
  return k;
}

std::array<uint8_t, 32> bytes32(uint8_t fill) {
  std::array<uint8_t, 32> b{};
  b.fill(fill);
  return b;
}

class PeerStateTest : public NodeTest {
 protected:
  void SetUp() override {
    node_ = build();
    ASSERT_TRUE(node_);
    ctx_ = PeerStateCtx::of(*node_);
  }

  NodeSessions& s() { return *node_->sessions; }
  RoutingTable& table() { return *ctx_.table; }
  std::optional<base::SocketAddr> plain_hop(uint64_t dest) {
    auto o = table().observe(dest);
    if (!o || !o->unauthenticated.present) return std::nullopt;
    return o->unauthenticated.next_hop_addr;
  }
  std::optional<base::SocketAddr> authenticated_hop(uint64_t dest) {
    auto o = table().observe(dest);
    if (!o || !o->authenticated.present) return std::nullopt;
    return o->authenticated.next_hop_addr;
  }
  uint64_t session_of(uint64_t peer) {
    return s().peers.read(peer, [](const PeerInfo& p) { return p.session->session_id(); }).value_or(0);
  }
  InstallOutcome install(uint64_t peer, const PeerPath& path, uint64_t sid) {
    return install_peer_transition(ctx_, peer, path, keys_with(sid), false, 0);
  }
  std::optional<RoutedCommit> routed(uint64_t peer, uint64_t sid, uint8_t static_fill, uint8_t ephemeral_fill,
                                     const base::SocketAddr& from) {
    return commit_peer_transition(ctx_, peer, keys_with(sid, static_fill), bytes32(static_fill),
                                  bytes32(ephemeral_fill), from);
  }
  void age_session(uint64_t peer, uint64_t by_ns) {
    s().peers.read(peer, [&](const PeerInfo& p) { p.session->last_seen_ns.store(base::current_timestamp() - by_ns); });
  }

  std::shared_ptr<ZuraNode> node_;
  PeerStateCtx ctx_;
};

constexpr uint64_t kPeer = 0x1111'0000'0042;
constexpr uint64_t kRelay = 0x2222;
constexpr uint64_t kBehindRelay = 0x3333;
constexpr uint64_t kLearned = 0x4444;

// A peer first reached through a relay moves to its own address: its own
// routes follow it; a node that really sits behind the relay keeps its
// route through the relay.
TEST_F(PeerStateTest, RelayedToDirectRepointsOnlyThePeersOwnRoutes) {
  const auto relay_addr = addr(2, 4000), peer_addr = addr(3, 5000);
  install(kRelay, PeerPath::direct(relay_addr), 1);
  install(kPeer, PeerPath::routed(relay_addr, kRelay), 2);
  table().add_route(kBehindRelay, relay_addr);
  table().add_authenticated_route(kLearned, relay_addr, kPeer);
  const uint64_t behind_version = table().observe(kBehindRelay)->generation;

  const auto out = install(kPeer, PeerPath::direct(peer_addr), 3);
  ASSERT_TRUE(out.installed);
  EXPECT_EQ(out.session_id, 3u);
  EXPECT_EQ(plain_hop(kPeer), peer_addr);
  EXPECT_EQ(authenticated_hop(kPeer), peer_addr);
  EXPECT_EQ(authenticated_hop(kLearned), peer_addr) << "learned through the peer";
  EXPECT_EQ(plain_hop(kBehindRelay), relay_addr) << "behind the relay, not the peer";
  EXPECT_EQ(table().observe(kBehindRelay)->generation, behind_version);
  EXPECT_EQ(s().addr_to_node.get(peer_addr), kPeer);
  EXPECT_EQ(s().addr_to_node.get(relay_addr), kRelay);
  EXPECT_EQ(s().node_to_addr->get(kPeer), peer_addr);
  EXPECT_FALSE(s().session_to_node.contains(2));
  EXPECT_EQ(s().session_to_node.get(3), kPeer);
  auto info = s().peers.get(kPeer);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->direct);
  EXPECT_EQ(info->addr, peer_addr);
}

// A direct peer that answers at a new address takes every route through
// its old address along: that address was the peer's own.
TEST_F(PeerStateTest, DirectAddressChangeMovesEveryRouteThroughTheOldAddress) {
  const auto old_addr = addr(3, 5000), new_addr = addr(3, 5001);
  install(kPeer, PeerPath::direct(old_addr), 1);
  table().add_route(kBehindRelay, old_addr);
  table().add_authenticated_route(kLearned, old_addr, kPeer);
  install(kPeer, PeerPath::direct(new_addr), 2);
  EXPECT_EQ(plain_hop(kBehindRelay), new_addr);
  EXPECT_EQ(authenticated_hop(kLearned), new_addr);
  EXPECT_EQ(authenticated_hop(kPeer), new_addr);
  EXPECT_FALSE(s().addr_to_node.contains(old_addr));
  EXPECT_EQ(s().addr_to_node.get(new_addr), kPeer);
}

TEST_F(PeerStateTest, ReinstallAtTheSameAddressTouchesOnlyThePeersRoute) {
  const auto peer_addr = addr(3, 5000);
  install(kPeer, PeerPath::direct(peer_addr), 1);
  table().add_route(kBehindRelay, peer_addr);
  table().add_authenticated_route(kLearned, peer_addr, kPeer);
  const uint64_t v1 = table().observe(kBehindRelay)->generation, v2 = table().observe(kLearned)->generation;
  install(kPeer, PeerPath::direct(peer_addr), 2);
  EXPECT_EQ(table().observe(kBehindRelay)->generation, v1);
  EXPECT_EQ(table().observe(kLearned)->generation, v2);
  EXPECT_EQ(session_of(kPeer), 2u);
  EXPECT_EQ(s().addr_to_node.get(peer_addr), kPeer);
}

TEST_F(PeerStateTest, DirectToRoutedWithdrawsRoutesLearnedThroughThePeer) {
  const auto peer_addr = addr(3, 5000), relay_addr = addr(2, 4000);
  install(kPeer, PeerPath::direct(peer_addr), 1);
  table().add_authenticated_route(kLearned, peer_addr, kPeer);  // only route: goes away
  table().add_route(kBehindRelay, relay_addr);
  table().add_authenticated_route(kBehindRelay, peer_addr, kPeer);  // keeps its plain route
  install(kPeer, PeerPath::routed(relay_addr, kRelay), 2);
  EXPECT_FALSE(table().observe(kLearned));
  EXPECT_EQ(plain_hop(kBehindRelay), relay_addr);
  EXPECT_FALSE(authenticated_hop(kBehindRelay));
  EXPECT_FALSE(s().addr_to_node.contains(peer_addr));
  EXPECT_EQ(s().node_to_addr->get(kPeer), relay_addr);
  EXPECT_EQ(plain_hop(kPeer), relay_addr);
  auto info = s().peers.get(kPeer);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->direct);
  EXPECT_EQ(info->relay, kRelay);
}

TEST_F(PeerStateTest, OnlyIfCurrentInstallsOnlyOverTheExpectedSession) {
  const auto a = addr(3, 5000), b = addr(3, 5001);
  const uint64_t before = s().session_routing.publications();
  EXPECT_FALSE(install_peer_transition(ctx_, kPeer, PeerPath::direct(a), keys_with(9), true, 0).installed)
      << "absent peer";
  install(kPeer, PeerPath::routed(a, std::nullopt), 1);
  const uint64_t after_first = s().session_routing.publications();
  EXPECT_EQ(after_first, before + 1);
  EXPECT_FALSE(install_peer_transition(ctx_, kPeer, PeerPath::direct(b), keys_with(9), true, 7).installed)
      << "session changed meanwhile";
  EXPECT_EQ(s().session_routing.publications(), after_first) << "declined installs publish nothing";
  EXPECT_EQ(session_of(kPeer), 1u);
  EXPECT_FALSE(s().session_to_node.contains(9));
  const auto out = install_peer_transition(ctx_, kPeer, PeerPath::direct(b), keys_with(9), true, 1);
  EXPECT_TRUE(out.installed);
  EXPECT_EQ(session_of(kPeer), 9u);
}

// The replacement rules of a routed handshake that this node answers, each
// row from a fresh peer record committed by the first handshake.
TEST_F(PeerStateTest, RoutedCommitReplacesOnlyWhatItMay) {
  const auto relay_addr = addr(2, 4000);
  const uint64_t timeout_ns = s().settings.session_timeout.as_nanos_saturating();
  struct Row {
    const char* what;
    uint8_t static_fill, ephemeral_fill;
    bool open_stream;
    uint64_t age_ns;
    bool replaces;
  };
  const Row rows[] = {
      {"same handshake again", 0, 1, false, 0, false},
      {"same handshake, long silent", 0, 1, false, 2 * timeout_ns, false},
      {"other static key, live", 7, 2, false, 0, false},
      {"other static key, silent", 7, 2, false, 2 * timeout_ns, true},
      {"new ephemeral, no streams", 0, 2, false, 0, true},
      {"new ephemeral, open stream, live", 0, 2, true, 0, false},
      {"new ephemeral, open stream, silent", 0, 2, true, 2 * timeout_ns, true},
  };
  uint64_t peer = 100;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ++peer;
    ASSERT_TRUE(routed(peer, peer * 10, 0, 1, relay_addr));
    if (r.open_stream) s().peers.read(peer, [](const PeerInfo& p) { (void)p.session->get_or_create_stream(5); });
    if (r.age_ns) age_session(peer, r.age_ns);
    const auto out = routed(peer, peer * 10 + 1, r.static_fill, r.ephemeral_fill, relay_addr);
    EXPECT_EQ(out.has_value(), r.replaces);
    EXPECT_EQ(session_of(peer), r.replaces ? peer * 10 + 1 : peer * 10);
    EXPECT_EQ(s().session_to_node.contains(peer * 10), !r.replaces);
    EXPECT_EQ(s().session_to_node.contains(peer * 10 + 1), r.replaces);
  }
}

TEST_F(PeerStateTest, RoutedCommitRecordsThePathThroughTheRelay) {
  const auto relay_addr = addr(2, 4000);
  install(kRelay, PeerPath::direct(relay_addr), 1);
  auto out = routed(kPeer, 2, 0, 1, relay_addr);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->session_id, 2u);
  EXPECT_EQ(out->route_version, table().observe(kPeer)->generation);
  auto info = s().peers.get(kPeer);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->direct);
  EXPECT_EQ(info->addr, relay_addr);
  EXPECT_EQ(info->relay, kRelay);
  EXPECT_EQ(info->handshake_ephemeral, bytes32(1));
  EXPECT_EQ(plain_hop(kPeer), relay_addr);
  EXPECT_EQ(s().node_to_addr->get(kPeer), relay_addr);
  // The relay is the peer itself (the handshake came straight from it): no relay named.
  const auto peer_addr = addr(3, 5000);
  install(kLearned, PeerPath::direct(peer_addr), 3);
  ASSERT_TRUE(routed(kLearned, 4, 0, 1, peer_addr));
  EXPECT_EQ(s().peers.get(kLearned)->relay, std::nullopt);
}

// Anyone holding the mesh key can run a routed handshake naming a node id;
// the session that replaces the real peer's has proven no entity yet.
TEST_F(PeerStateTest, RoutedTakeoverClearsTheEntityBinding) {
  const auto relay_addr = addr(2, 4000);
  const EntityId entity = EntityKeypair::generate().entity_id();
  ASSERT_TRUE(routed(kPeer, 1, 0, 1, relay_addr));
  EXPECT_EQ(commit_peer_transition(ctx_, kPeer, entity), EntityBinding::BoundNow);
  ASSERT_TRUE(s().session_routing.view()->eligibility(entity));

  ASSERT_TRUE(routed(kPeer, 2, 0, 2, addr(9, 9000)));  // a newcomer through another address
  EXPECT_FALSE(s().node_entities.contains(kPeer));
  EXPECT_FALSE(s().origin_to_node.contains(entity.origin_hash()));
  EXPECT_FALSE(s().session_routing.view()->eligibility(entity)) << "not reachable through the newcomer";

  // Proving the entity again over the new session binds it afresh.
  EXPECT_EQ(commit_peer_transition(ctx_, kPeer, entity), EntityBinding::BoundNow);
  auto e = s().session_routing.view()->eligibility(entity);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->session_id, 2u);
}

// Installs from handshakes this node initiated (it checked the peer's
// static key) keep the binding: a relayed peer upgraded to direct stays
// reachable for its entity, now as Direct with its new session.
TEST_F(PeerStateTest, InitiatedUpgradeKeepsTheBindingAndShowsDirect) {
  const auto relay_addr = addr(2, 4000), peer_addr = addr(3, 5000);
  const EntityId entity = EntityKeypair::generate().entity_id();
  install(kPeer, PeerPath::routed(relay_addr, kRelay), 1);
  ASSERT_EQ(commit_peer_transition(ctx_, kPeer, entity), EntityBinding::BoundNow);
  auto e = s().session_routing.view()->eligibility(entity);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, SessionPathKind::Relayed);

  ASSERT_TRUE(install_peer_transition(ctx_, kPeer, PeerPath::direct(peer_addr), keys_with(2), true, 1).installed);
  e = s().session_routing.view()->eligibility(entity);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (SessionEligibilityEntry{SessionPathKind::Direct, kPeer, 2}));
}

TEST_F(PeerStateTest, EntityBindingOutcomes) {
  const EntityId first = EntityKeypair::generate().entity_id(), second = EntityKeypair::generate().entity_id();
  install(kPeer, PeerPath::direct(addr(3, 5000)), 1);
  const uint64_t g0 = s().session_routing.generation();
  EXPECT_EQ(commit_peer_transition(ctx_, kPeer, first), EntityBinding::BoundNow);
  EXPECT_EQ(s().session_routing.generation(), g0 + 1);
  EXPECT_EQ(s().origin_to_node.get(first.origin_hash()), kPeer);
  EXPECT_EQ(commit_peer_transition(ctx_, kPeer, first), EntityBinding::AlreadyBound);
  EXPECT_EQ(commit_peer_transition(ctx_, kPeer, second), EntityBinding::Refused);
  EXPECT_EQ(s().session_routing.generation(), g0 + 1) << "no change, no republication";
  EXPECT_EQ(s().node_entities.get(kPeer), first);
  EXPECT_FALSE(s().origin_to_node.contains(second.origin_hash()));
}

TEST_F(PeerStateTest, GuardUndoesOnlyItsOwnRegistration) {
  const auto relay_addr = addr(2, 4000);
  const uint64_t invalidations = node_->org->org_routing->invalidations();
  {
    auto c = routed(kPeer, 1, 0, 1, relay_addr);
    ASSERT_TRUE(c);
    PeerRegistrationGuard guard(ctx_, kPeer, relay_addr, c->session_id, c->route_version);
  }
  EXPECT_FALSE(s().peers.contains(kPeer));
  EXPECT_FALSE(s().node_to_addr->contains(kPeer));
  EXPECT_FALSE(s().session_to_node.contains(1));
  EXPECT_FALSE(table().observe(kPeer));
  EXPECT_EQ(node_->org->org_routing->invalidations(), invalidations + 2) << "commit and undo both republish";

  {  // a disarmed guard keeps the registration
    auto c = routed(kPeer, 2, 0, 2, relay_addr);
    ASSERT_TRUE(c);
    PeerRegistrationGuard guard(ctx_, kPeer, relay_addr, c->session_id, c->route_version);
    guard.disarm();
  }
  EXPECT_EQ(session_of(kPeer), 2u);

  {  // a newer session took over before the undo: nothing changes
    auto c = routed(kPeer + 1, 3, 0, 1, relay_addr);
    ASSERT_TRUE(c);
    PeerRegistrationGuard guard(ctx_, kPeer + 1, relay_addr, c->session_id, c->route_version);
    install(kPeer + 1, PeerPath::direct(addr(3, 5000)), 4);
  }
  EXPECT_EQ(session_of(kPeer + 1), 4u);
  EXPECT_TRUE(table().observe(kPeer + 1));
  EXPECT_TRUE(s().session_to_node.contains(4));

  {  // a route changed after the registration stays
    auto c = routed(kPeer + 2, 5, 0, 1, relay_addr);
    ASSERT_TRUE(c);
    PeerRegistrationGuard guard(ctx_, kPeer + 2, relay_addr, c->session_id, c->route_version);
    table().add_route(kPeer + 2, addr(7, 7000));
  }
  EXPECT_FALSE(s().peers.contains(kPeer + 2));
  EXPECT_EQ(plain_hop(kPeer + 2), addr(7, 7000));
}

class SessionViewTest : public PeerStateTest {
 protected:
  EntityId bind(uint64_t peer) {
    EntityId e = EntityKeypair::generate().entity_id();
    s().node_entities.insert_or_assign(peer, e);
    return e;
  }
  std::optional<uint64_t> republish() {
    std::lock_guard lk(s().session_routing.lock());
    return s().session_routing.republish_locked(s().peers, s().node_entities);
  }
};

TEST_F(SessionViewTest, ViewHoldsExactlyTheUnambiguousBoundSessions) {
  EXPECT_EQ(republish(), 1u) << "an empty view still advances";
  EXPECT_TRUE(s().session_routing.view()->sessions.empty());

  install(1, PeerPath::direct(addr(3, 5001)), 11);          // session, no binding
  const EntityId orphan = bind(2);                           // binding, no record
  const EntityId relayed = bind(3);
  install(3, PeerPath::routed(addr(2, 4000), std::nullopt), 33);
  const EntityId shared = bind(4);
  install(4, PeerPath::direct(addr(3, 5004)), 44);
  s().node_entities.insert_or_assign(5, shared);
  install(5, PeerPath::direct(addr(3, 5005)), 55);

  const auto g = republish();
  ASSERT_TRUE(g);
  auto view = s().session_routing.view();
  EXPECT_EQ(view->generation, *g);
  EXPECT_EQ(view->sessions.size(), 1u);
  EXPECT_FALSE(view->eligibility(orphan));
  EXPECT_EQ(view->eligibility(relayed), (SessionEligibilityEntry{SessionPathKind::Relayed, 3, 33}));
  EXPECT_FALSE(view->eligibility(shared)) << "bound to two peers";

  // Once the orphan's peer has a record, the orphan's entity appears.
  install(2, PeerPath::direct(addr(3, 5002)), 22);
  EXPECT_EQ(s().session_routing.view()->eligibility(orphan),
            (SessionEligibilityEntry{SessionPathKind::Direct, 2, 22}));
}

TEST_F(SessionViewTest, GenerationsExhaustOnceAndStayExhausted) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  s().session_routing.set_generation_for_test(max - 2);
  EXPECT_EQ(republish(), max - 1);
  const uint64_t published = s().session_routing.publications();
  EXPECT_EQ(republish(), std::nullopt);
  EXPECT_EQ(s().session_routing.generation(), max);
  EXPECT_EQ(republish(), std::nullopt);
  EXPECT_EQ(s().session_routing.publications(), published);
  EXPECT_EQ(s().session_routing.view()->generation, max - 1);

  // Changes still land in the tables and still invalidate the registry.
  const uint64_t invalidations = node_->org->org_routing->invalidations();
  EXPECT_TRUE(install(1, PeerPath::direct(addr(3, 5001)), 11).installed);
  EXPECT_EQ(node_->org->org_routing->invalidations(), invalidations + 1);
}

}  // namespace
}  // namespace zav::zura
