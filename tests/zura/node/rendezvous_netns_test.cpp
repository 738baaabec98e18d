// Rendezvous connect and the upgrade loop behind real address translation,
// in the network-namespace lab the tests make (see netns_fixture.h). What
// an announcement would carry (a node's class tag and public address) is
// planted in the folds that need it.
#include <gtest/gtest.h>

#include <utility>

#include "netns_fixture.h"
#include "node_fixture.h"
#include "support/run.h"
#include "traversal_fixture.h"
#include "zura/node/lifecycle.h"
#include "zura/node/sessions.h"
#include "zura/node/upgrade_cache.h"
#include "zura/transport/session.h"
#include "zura/transport/traversal_stats.h"

namespace zav::zura::testing {
namespace {

struct LabNode {
  std::shared_ptr<ZuraNode> node;
  std::shared_ptr<rt::Runtime> rt;
  template <class T>
  T run(rt::Task<T> t) const {
    return zav::testing::run_within(rt, kBound, std::move(t));
  }
  uint64_t id() const { return node->node_id; }
  TraversalStatsSnapshot stats() const { return node->traversal->traversal_stats->snapshot(); }
};

rt::Task<base::Result<uint64_t, TraversalError>> connect_direct_task(std::shared_ptr<ZuraNode> from,
                                                                     std::shared_ptr<ZuraNode> to, uint64_t coordinator) {
  co_return co_await from->connect_direct(to->node_id, to->noise_static.public_key, coordinator);
}
rt::Task<base::Result<uint64_t, bus::AdapterError>> via_task(std::shared_ptr<ZuraNode> from,
                                                             std::shared_ptr<ZuraNode> relay,
                                                             std::shared_ptr<ZuraNode> to) {
  co_return co_await from->connect_via(relay->socket->local_addr(), to->noise_static.public_key, to->node_id);
}

// What a home router does besides masquerading: unsolicited datagrams
// from the outside are dropped before the connection tracker records them,
// so they neither reach anything nor claim the port a punch will map.
bool drop_unsolicited_inbound(const NatLab& lab) {
  for (auto ns : {LabNs::NatA, LabNs::NatB}) {
    if (!lab.exec(ns, "nft add table ip filter") ||
        !lab.exec(ns, "nft add chain ip filter input '{ type filter hook input priority 0 ; policy accept ; }'") ||
        !lab.exec(ns, "nft add rule ip filter input iifname out ct state new drop")) {
      return false;
    }
  }
  return true;
}

class RendezvousLabTest : public ::testing::Test {
 protected:
  LabNode make(NatLab& lab, LabNs ns, std::array<uint8_t, 4> ip, EntityKeypair k = EntityKeypair::generate()) {
    auto c = loopback_config();
    c.bind_addr = base::SocketAddr::v4(ip, 0);
    c.handshake_timeout = base::Duration::from_secs(1);
    LabNode n{nullptr, lab.runtime_in(ns)};
    auto built = n.run(build_task(std::move(c), std::move(k)));
    EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
    if (built) n.node = std::move(*built);
    nodes_.push_back(n);
    return n;
  }
  static void connect(const LabNode& initiator, const LabNode& responder) {
    auto accepting = rt::spawn(responder.rt, accept_task(responder.node, initiator.node->node_id));
    ASSERT_TRUE(eventually([&] { return responder.node->lifecycle->pending_accepts.load() == 1; }));
    auto c = initiator.run(connect_task(initiator.node, responder.node));
    ASSERT_TRUE(c) << c.error().to_string();
    auto a = accepting.wait();
    ASSERT_TRUE(a && *a);
  }
  static void start(const LabNode& n, bool arc = false) { n.run(start_task(n.node, arc)); }
  void TearDown() override {
    for (auto& n : nodes_) {
      if (n.node) n.run(shutdown_task(n.node));
    }
    nodes_.clear();
  }
  // Classifies `n` and makes `seen_by` know its class and public address.
  static void classify_and_announce(const LabNode& n, std::initializer_list<const LabNode*> seen_by) {
    n.run(reclassify_task(n.node));
    ASSERT_TRUE(n.node->reflex_addr());
    const std::string tag(nat_class_tag(n.node->nat_class()));
    for (const auto* other : seen_by) publish_capabilities(*other->node, n.id(), n.node->reflex_addr(), {tag});
  }
  static bool asked(const LabNode& from, const LabNode& coordinator) {
    auto info = from.node->sessions->peers.get(coordinator.id());
    return info && info->session->find_stream(kSubprotocolRendezvous) != nullptr;
  }
  std::vector<LabNode> nodes_;
};

TEST_F(RendezvousLabTest, PortPreservingNatsPunchThroughAndHandshakeWithThePunchedAddress) {
  ZAV_NAT_LAB_OR_SKIP(lab, NatMode::PortPreserving, NatMode::PortPreserving);
  ASSERT_TRUE(drop_unsolicited_inbound(*lab));
  auto c = make(*lab, LabNs::Pub, NatLab::kCoordinator);
  auto p1 = make(*lab, LabNs::Pub, NatLab::kProbe1);
  auto p2 = make(*lab, LabNs::Pub, NatLab::kProbe2);
  auto a = make(*lab, LabNs::PrivA, NatLab::kPrivateA);
  auto b = make(*lab, LabNs::PrivB, NatLab::kPrivateB);
  ASSERT_TRUE(c.node && p1.node && p2.node && a.node && b.node);
  for (const auto* n : {&a, &b}) {
    for (const auto* pub : {&c, &p1, &p2}) ASSERT_NO_FATAL_FAILURE(connect(*n, *pub));
  }
  for (const auto* n : {&c, &p1, &p2, &a, &b}) start(*n);
  ASSERT_NO_FATAL_FAILURE(classify_and_announce(a, {&b, &c}));
  ASSERT_NO_FATAL_FAILURE(classify_and_announce(b, {&a, &c}));
  ASSERT_EQ(a.node->nat_class(), NatClass::Cone);
  ASSERT_EQ(b.node->nat_class(), NatClass::Cone);
  const base::SocketAddr b_public = *b.node->reflex_addr();
  ASSERT_EQ(b_public.ip, base::SocketAddr::v4(NatLab::kPublicB, 0).ip);

  auto r = a.run(connect_direct_task(a.node, b.node, c.id()));
  ASSERT_TRUE(r) << r.error().to_string();
  const auto s = a.stats();
  EXPECT_EQ(s.punches_attempted, 1u);
  EXPECT_EQ(s.punches_succeeded, 1u) << "B's acknowledgement came: A's keepalive reached it";
  EXPECT_EQ(s.relay_fallbacks, 0u);
  // A's own watch, keyed by B's public address, is answered by a keepalive
  // from exactly there: A acknowledges it through C (the rendezvous
  // stream's second message after the request), which a watch that ran out
  // would never do.
  const auto a_to_c = a.node->sessions->peers.get(c.id())->session->find_stream(kSubprotocolRendezvous);
  ASSERT_TRUE(a_to_c);
  EXPECT_TRUE(eventually([&] { return a_to_c->tx_seq.load() == 2; }));
  EXPECT_FALSE(a.node->traversal->keepalive_waiters.contains(b_public));
  auto path = a.node->sessions->peers.get(b.id());
  ASSERT_TRUE(path);
  EXPECT_EQ(path->addr, b_public) << "the session runs over the punched address, not through C";
  EXPECT_EQ(a.node->sessions->addr_to_node.get(b_public), b.id());
}

TEST_F(RendezvousLabTest, FullyRandomNatsOnBothSidesGoThroughTheCoordinatorWithoutAPunchRequest) {
  ZAV_NAT_LAB_OR_SKIP(lab, NatMode::RandomFully, NatMode::RandomFully);
  auto c = make(*lab, LabNs::Pub, NatLab::kCoordinator);
  auto p1 = make(*lab, LabNs::Pub, NatLab::kProbe1);
  auto p2 = make(*lab, LabNs::Pub, NatLab::kProbe2);
  auto a = make(*lab, LabNs::PrivA, NatLab::kPrivateA);
  auto b = make(*lab, LabNs::PrivB, NatLab::kPrivateB);
  ASSERT_TRUE(c.node && p1.node && p2.node && a.node && b.node);
  for (const auto* n : {&a, &b}) {
    for (const auto* pub : {&c, &p1, &p2}) ASSERT_NO_FATAL_FAILURE(connect(*n, *pub));
  }
  for (const auto* n : {&c, &p1, &p2, &a, &b}) start(*n);
  ASSERT_NO_FATAL_FAILURE(classify_and_announce(a, {&b, &c}));
  ASSERT_NO_FATAL_FAILURE(classify_and_announce(b, {&a, &c}));
  ASSERT_EQ(a.node->nat_class(), NatClass::Symmetric);
  ASSERT_EQ(b.node->nat_class(), NatClass::Symmetric);

  auto r = a.run(connect_direct_task(a.node, b.node, c.id()));
  ASSERT_TRUE(r) << r.error().to_string();
  const auto s = a.stats();
  EXPECT_EQ(s.relay_fallbacks, 1u);
  EXPECT_EQ(s.punches_attempted, 0u);
  EXPECT_FALSE(asked(a, c)) << "no PunchRequest left A";
  EXPECT_FALSE(c.node->traversal->rendezvous_budgets->request_budgets.contains(a.id()));
  auto path = a.node->sessions->peers.get(b.id());
  ASSERT_TRUE(path);
  EXPECT_EQ(path->addr, c.node->socket->local_addr()) << "relayed by C";
}

// A behind a port-preserving NAT (cone) and P on the public side (open):
// a direct pair. Relayed through C, A upgrades to a direct session once it
// learns P's public address; A starts because it has the smaller id.
TEST_F(RendezvousLabTest, RelayedPairUpgradesToDirectAndANatClassChangeResetsTheRecords) {
  ZAV_NAT_LAB_OR_SKIP(lab, NatMode::PortPreserving, NatMode::PortPreserving);
  auto c = make(*lab, LabNs::Pub, NatLab::kCoordinator);
  auto probe = make(*lab, LabNs::Pub, NatLab::kProbe2);
  // P needs the larger id: of two fresh identities A takes the smaller (a
  // node's id is its identity's), so no draw can run out.
  EntityKeypair ak = EntityKeypair::generate();
  EntityKeypair pk = EntityKeypair::generate();
  if (ak.node_id() > pk.node_id()) std::swap(ak, pk);
  auto a = make(*lab, LabNs::PrivA, NatLab::kPrivateA, ak);
  auto p = make(*lab, LabNs::Pub, NatLab::kProbe1, pk);
  ASSERT_TRUE(c.node && probe.node && a.node && p.node);
  ASSERT_LT(a.id(), p.id());
  for (const auto* n : {&a, &p}) {
    ASSERT_NO_FATAL_FAILURE(connect(*n, c));
    ASSERT_NO_FATAL_FAILURE(connect(*n, probe));
  }
  for (const auto* n : {&c, &probe, &p}) start(*n);
  start(a, true);  // with the upgrade loop
  ASSERT_NO_FATAL_FAILURE(classify_and_announce(p, {}));
  ASSERT_EQ(p.node->nat_class(), NatClass::Open);
  ASSERT_NO_FATAL_FAILURE(classify_and_announce(a, {}));
  ASSERT_EQ(a.node->nat_class(), NatClass::Cone);

  auto relayed = a.run(via_task(a.node, c.node, p.node));
  ASSERT_TRUE(relayed) << relayed.error().to_string();
  ASSERT_FALSE(a.node->sessions->peers.get(p.id())->direct);
  publish_capabilities(*a.node, p.id(), p.node->reflex_addr(), {"nat:open"});

  auto entry = [&] { return a.node->traversal->upgrade_cache.get(p.id()); };
  ASSERT_TRUE(eventually([&] { return entry() && entry()->done; }))
      << "attempted " << a.stats().upgrades_attempted << " busy " << a.stats().upgrades_deferred_busy << " failures "
      << (entry() ? entry()->failures : 99);
  EXPECT_EQ(a.stats().upgrades_attempted, 1u);
  EXPECT_EQ(a.stats().upgrades_succeeded, 1u);
  const auto path = a.node->sessions->peers.get(p.id());
  EXPECT_TRUE(path->direct);
  EXPECT_EQ(path->addr, *p.node->reflex_addr());

  // The class changes (an operator pins the public address): every record
  // is examinable again; a peer already reached directly is simply no
  // candidate, so no second handshake goes out.
  a.node->set_reflex_override(base::SocketAddr::v4(NatLab::kPublicA, a.node->socket->local_addr().port));
  ASSERT_EQ(a.node->nat_class(), NatClass::Open);
  auto reset = entry();
  ASSERT_TRUE(reset);
  EXPECT_FALSE(reset->done);
  EXPECT_EQ(reset->failures, 0u);
  EXPECT_TRUE(upgrade_due(*reset, base::mono_now()));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(a.stats().upgrades_attempted, 1u);
  EXPECT_TRUE(a.node->sessions->peers.get(p.id())->direct);
}

}  // namespace
}  // namespace zav::zura::testing
