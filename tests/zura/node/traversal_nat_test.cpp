// NAT classification without traffic: the classifier, the class tags, the
// override's states, the commit rule, the budgets and the admission of
// unsolicited introductions, and the choice of a coordinator.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "node_fixture.h"
#include "traversal_fixture.h"
#include "zura/node/announcements.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/routing.h"
#include "zura/node/sessions.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"

namespace zav::zura::testing {
namespace {

base::SocketAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return base::SocketAddr::v4({a, b, c, d}, port);
}

TEST(NatClassifier, ObservationsAgainstTheBoundAddress) {
  const auto bound = v4(10, 0, 0, 5, 9000);
  const auto any = v4(0, 0, 0, 0, 9000);
  const auto any6 = base::SocketAddr::v6({}, 9000);
  const auto pub = v4(203, 0, 113, 7, 41000);
  const std::vector<base::SocketAddr> here = {v4(10, 0, 0, 5, 0), v4(127, 0, 0, 1, 0)};
  const std::vector<base::SocketAddr> none;
  struct Case {
    const char* what;
    base::SocketAddr bound;
    std::vector<base::SocketAddr> seen;
    NatClass want;
    const std::vector<base::SocketAddr>* local = nullptr;
  };
  const Case cases[] = {
      {"none", bound, {}, NatClass::Unknown},
      {"one answer", bound, {pub}, NatClass::Unknown},
      {"all equal to the bound address", bound, {bound, bound, bound}, NatClass::Open},
      {"one equal to the bound address", bound, {pub, bound}, NatClass::Open},
      {"bound IP, other port", bound, {v4(10, 0, 0, 5, 9001), v4(10, 0, 0, 5, 9002)}, NatClass::Symmetric},
      {"unspecified, no local address known: the port decides", any,
       {v4(203, 0, 113, 7, 9000), v4(198, 51, 100, 2, 41000)}, NatClass::Open, &none},
      {"unspecified v6, no local address known", any6, {v4(203, 0, 113, 7, 9000), pub}, NatClass::Open, &none},
      {"unspecified: bound port on a local address", any, {v4(10, 0, 0, 5, 9000), pub}, NatClass::Open, &here},
      {"unspecified: a NAT keeping the port is no open host", any,
       {v4(198, 51, 100, 2, 9000), v4(198, 51, 100, 2, 9000)}, NatClass::Cone, &here},
      {"unspecified: a NAT drawing ports", any, {v4(203, 0, 113, 7, 9000), pub}, NatClass::Symmetric, &here},
      {"same public port twice", bound, {pub, pub}, NatClass::Cone},
      {"same port, different IPs", bound, {pub, v4(198, 51, 100, 9, 41000)}, NatClass::Cone},
      {"ports 41000 and 41001", bound, {pub, v4(203, 0, 113, 7, 41001)}, NatClass::Symmetric},
      {"the third differs", bound, {pub, pub, v4(203, 0, 113, 7, 41002)}, NatClass::Symmetric},
  };
  for (const auto& k : cases) {
    std::vector<ReflexObservation> obs;
    for (size_t i = 0; i < k.seen.size(); ++i) obs.push_back({i + 1, k.seen[i]});
    EXPECT_EQ(classify_nat(k.bound, obs, k.local ? *k.local : none), k.want) << k.what;
  }
  const auto interfaces = local_interface_ips();
  EXPECT_NE(std::find(interfaces.begin(), interfaces.end(), v4(127, 0, 0, 1, 0)), interfaces.end());
}

TEST(NatClassifier, ClassBytesTextsAndTags) {
  EXPECT_EQ(nat_class_from_byte(2), NatClass::Cone);
  EXPECT_EQ(nat_class_from_byte(4), NatClass::Unknown);
  EXPECT_EQ(nat_class_from_byte(255), NatClass::Unknown);
  const std::pair<NatClass, const char*> table[] = {{NatClass::Unknown, "unknown"},
                                                    {NatClass::Open, "open"},
                                                    {NatClass::Cone, "cone"},
                                                    {NatClass::Symmetric, "symmetric"}};
  for (auto [c, text] : table) {
    EXPECT_EQ(nat_class_text(c), text);
    EXPECT_EQ(nat_class_tag(c), std::string("nat:") + text);
    EXPECT_EQ(nat_class_of_tag(nat_class_tag(c)), c);
  }
  for (const char* not_a_class : {"nat:", "NAT:cone", "nat:Cone", "nat:cone ", "nat:full-cone"}) {
    EXPECT_FALSE(nat_class_of_tag(not_a_class)) << not_a_class;
  }
}

TEST(RendezvousBudgetsTest, FixedWindowPerKey) {
  base::ManualClock clock(std::chrono::seconds(1'700'000'000), base::MonoTime(std::chrono::hours(1)));
  base::ClockOverride use(clock);
  NodeIdMap<BudgetWindow> map;
  const auto window = base::Duration::from_secs(10);
  auto charge = [&](uint64_t key) { return RendezvousBudgets::charge(map, key, window, 4); };
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(charge(1)) << i;
  EXPECT_FALSE(charge(1)) << "the fifth within the window";
  EXPECT_EQ(map.get(1)->count, 4u) << "a refusal leaves the count";
  EXPECT_TRUE(charge(2)) << "keys are independent";
  clock.advance(base::Duration::from_millis(9999));
  EXPECT_FALSE(charge(1));
  clock.advance(base::Duration::from_millis(1));
  EXPECT_TRUE(charge(1)) << "the window ran out: a new one opens";
  EXPECT_EQ(map.get(1)->count, 1u);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(RendezvousBudgets::charge(map, 3, window, 0));
  EXPECT_FALSE(map.contains(3)) << "limit 0 admits without recording";
}

class TraversalNodeTest : public NodeTest {
 protected:
  std::shared_ptr<ZuraNode> node = build();
  NodeTraversal& t() { return *node->traversal; }
  // Marks an announcement as just sent; the send sequence it was under.
  uint64_t hold_announcements() {
    std::lock_guard lk(node->announcements->announce_rate_mu);
    node->announcements->announce_rate.last_sent = base::mono_now();
    return node->announcements->announce_rate.send_seq;
  }
  // No send time to wait out, and a claim taken before cannot restore one.
  bool announcements_released(uint64_t seq) {
    std::lock_guard lk(node->announcements->announce_rate_mu);
    const auto& r = node->announcements->announce_rate;
    return !r.last_sent && r.send_seq > seq;
  }
  void seed_upgrade_record(uint64_t peer) {
    t().upgrade_cache.insert_or_assign(
        peer, UpgradeCacheEntry{base::mono_now() + std::chrono::hours(1), 3, true, true});
  }
  bool upgrade_record_reset(uint64_t peer) {
    auto e = t().upgrade_cache.get(peer);
    return e && !e->done && e->failures == 0 && e->next_attempt <= base::mono_now() && e->in_flight;
  }
};

TEST_F(TraversalNodeTest, OverrideCommitAndClassChangeFollowTheStateTable) {
  const auto observed = v4(198, 51, 100, 2, 41000);
  const auto external = v4(203, 0, 113, 9, 7000);
  EXPECT_EQ(node->nat_class(), NatClass::Unknown);
  EXPECT_FALSE(node->reflex_addr());

  node->commit_reclassify_observations(NatClass::Cone, observed, 1);
  EXPECT_EQ(node->nat_class(), NatClass::Unknown) << "fewer than two observations change nothing";
  node->commit_reclassify_observations(NatClass::Cone, std::nullopt, 2);
  EXPECT_EQ(node->nat_class(), NatClass::Unknown);

  seed_upgrade_record(7);
  node->commit_reclassify_observations(NatClass::Cone, observed, 2);
  EXPECT_EQ(node->nat_class(), NatClass::Cone);
  EXPECT_EQ(node->reflex_addr(), observed);
  EXPECT_TRUE(upgrade_record_reset(7)) << "unknown to cone resets every record but its in-flight mark";

  seed_upgrade_record(7);
  node->commit_reclassify_observations(NatClass::Cone, v4(198, 51, 100, 2, 41001), 3);
  EXPECT_FALSE(upgrade_record_reset(7)) << "same class: the records stay";
  EXPECT_EQ(node->reflex_addr(), v4(198, 51, 100, 2, 41001));

  node->clear_reflex_override();
  EXPECT_EQ(node->nat_class(), NatClass::Cone) << "no override: a classified address stays";
  EXPECT_EQ(node->reflex_addr(), v4(198, 51, 100, 2, 41001));

  const uint64_t held = hold_announcements();
  node->set_reflex_override(external);
  EXPECT_EQ(node->nat_class(), NatClass::Open);
  EXPECT_EQ(node->reflex_addr(), external);
  EXPECT_TRUE(t().reflex_override_active.load());
  EXPECT_TRUE(announcements_released(held)) << "the next announcement is not held back";

  seed_upgrade_record(7);
  node->set_reflex_override(v4(203, 0, 113, 9, 7001));
  EXPECT_EQ(node->reflex_addr(), v4(203, 0, 113, 9, 7001)) << "a second override replaces the address";
  EXPECT_FALSE(upgrade_record_reset(7)) << "still open: no reset";

  node->commit_reclassify_observations(NatClass::Symmetric, observed, 5);
  EXPECT_EQ(node->nat_class(), NatClass::Open) << "a sweep never overwrites an override";
  EXPECT_EQ(node->reflex_addr(), v4(203, 0, 113, 9, 7001));
  run(reclassify_task(node));
  EXPECT_FALSE(t().reclassify_in_flight.load());

  const uint64_t held_again = hold_announcements();
  node->clear_reflex_override();
  EXPECT_TRUE(announcements_released(held_again));
  EXPECT_EQ(node->nat_class(), NatClass::Unknown);
  EXPECT_FALSE(node->reflex_addr());
  EXPECT_FALSE(t().reflex_override_active.load());
  EXPECT_TRUE(upgrade_record_reset(7)) << "open to unknown";
}

TEST_F(TraversalNodeTest, ConfiguredOverrideStartsOverridden) {
  auto c = loopback_config();
  c.reflex_override = v4(203, 0, 113, 1, 5000);
  auto n = build(c);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->nat_class(), NatClass::Open);
  EXPECT_EQ(n->reflex_addr(), c.reflex_override);
  EXPECT_TRUE(n->traversal->reflex_override_active.load());
}

TEST_F(TraversalNodeTest, PeerClassIsTheFirstClassTagItAdvertised) {
  publish_capabilities(*node, 1, std::nullopt, {"gpu:present", "nat:cone", "nat:open"});
  publish_capabilities(*node, 2, std::nullopt, {"NAT:open", "nat:", "nat:symmetric"});
  publish_capabilities(*node, 3, std::nullopt, {"NAT:open", "nat:"});
  EXPECT_EQ(node->peer_nat_class(1), NatClass::Cone);
  EXPECT_EQ(node->peer_nat_class(2), NatClass::Symmetric);
  EXPECT_EQ(node->peer_nat_class(3), NatClass::Unknown);
  EXPECT_EQ(node->peer_nat_class(4), NatClass::Unknown) << "never announced";
}

TEST_F(TraversalNodeTest, UnsolicitedIntroductionsWithinBudgetPublishedAddressAndSlots) {
  base::ManualClock clock(std::chrono::seconds(1'700'000'000), base::MonoTime(std::chrono::hours(1)));
  base::ClockOverride use(clock);
  auto ctx = node->dispatch_context();
  publish_capabilities(*node, 50, v4(198, 51, 100, 2, 4000));
  auto intro = [](uint64_t peer, base::SocketAddr at) { return PunchIntroduce{peer, at, 0}; };
  const auto elsewhere = v4(192, 0, 2, 2, 4000);

  EXPECT_FALSE(unsolicited_introduce_permitted(intro(50, elsewhere), 1, *ctx)) << "not where the peer published";
  EXPECT_FALSE(t().rendezvous_budgets->introduce_budgets.contains(1)) << "refused before the budget";
  std::vector<TrainSlot> running;
  auto slot = unsolicited_introduce_permitted(intro(50, v4(198, 51, 100, 2, 4444)), 1, *ctx);
  ASSERT_TRUE(slot) << "the published host, another port";
  running.push_back(std::move(*slot));
  for (int i = 0; i < 3; ++i) {
    auto s = unsolicited_introduce_permitted(intro(60 + i, elsewhere), 1, *ctx);
    ASSERT_TRUE(s) << "a peer that published nothing passes this check";
    running.push_back(std::move(*s));
  }
  EXPECT_FALSE(unsolicited_introduce_permitted(intro(70, elsewhere), 1, *ctx)) << "the fifth from one coordinator";
  for (int i = 0; i < 4; ++i) {
    auto s = unsolicited_introduce_permitted(intro(80 + i, elsewhere), 2, *ctx);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->counts());
    running.push_back(std::move(*s));
  }
  EXPECT_EQ(t().rendezvous_budgets->unsolicited_in_flight.load(), 8u);
  EXPECT_FALSE(unsolicited_introduce_permitted(intro(90, elsewhere), 3, *ctx)) << "the ninth in flight";
  running.pop_back();
  EXPECT_EQ(t().rendezvous_budgets->unsolicited_in_flight.load(), 7u) << "a dropped slot gives its place back";
  auto ninth = unsolicited_introduce_permitted(intro(91, elsewhere), 3, *ctx);
  ASSERT_TRUE(ninth);
  running.push_back(std::move(*ninth));

  clock.advance(base::Duration::from_secs(10));
  running.clear();
  EXPECT_EQ(t().rendezvous_budgets->unsolicited_in_flight.load(), 0u);
  EXPECT_TRUE(unsolicited_introduce_permitted(intro(70, elsewhere), 1, *ctx)) << "a new window";

  ctx->rendezvous_settings.max_unsolicited_in_flight = 0;
  auto uncounted = unsolicited_introduce_permitted(intro(71, elsewhere), 1, *ctx);
  ASSERT_TRUE(uncounted);
  EXPECT_FALSE(uncounted->counts());
}

TEST_F(TraversalNodeTest, CoordinatorIsTheRoutingRelayElseARelayCapableDirectPeer) {
  auto& s = *node->sessions;
  auto add_peer = [&](uint64_t id, base::SocketAddr addr, bool direct) {
    PeerInfo p;
    p.addr = addr;
    p.node_id = id;
    p.direct = direct;
    s.peers.insert_or_assign(id, p);
    if (direct) s.addr_to_node.insert_or_assign(addr, id);
  };
  const uint64_t target = 100;
  EXPECT_EQ(node->select_punch_coordinator(target), std::nullopt) << "no peers";
  add_peer(target, v4(10, 0, 0, 100, 1), true);
  EXPECT_EQ(node->select_punch_coordinator(target), std::nullopt) << "only the target itself";

  add_peer(1, v4(10, 0, 0, 1, 1), true);
  add_peer(2, v4(10, 0, 0, 2, 1), true);
  add_peer(3, v4(10, 0, 0, 1, 1), false);  // relayed through 1
  publish_capabilities(*node, 2, std::nullopt, {"relay-capable"});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(node->select_punch_coordinator(target), 2u) << "the relay-capable one";

  node->routing->router->routing_table()->add_route(target, v4(10, 0, 0, 1, 1));
  EXPECT_EQ(node->select_punch_coordinator(target), 1u) << "the relay that routes to the target";

  node->routing->router->routing_table()->add_route(target, v4(10, 0, 0, 100, 1));
  EXPECT_EQ(node->select_punch_coordinator(target), 2u) << "a route straight to the target names no relay";
}

TEST_F(TraversalNodeTest, AnyDirectPeerCanBeChosenWithoutRelayCapableOnes) {
  auto& s = *node->sessions;
  for (uint64_t id : {1, 2, 3}) {
    PeerInfo p;
    p.addr = v4(10, 0, 0, static_cast<uint8_t>(id), 1);
    p.node_id = id;
    s.peers.insert_or_assign(id, p);
    s.addr_to_node.insert_or_assign(p.addr, id);
  }
  std::set<uint64_t> chosen;
  for (int i = 0; i < 200 && chosen.size() < 2; ++i) chosen.insert(*node->select_punch_coordinator(3));
  EXPECT_EQ(chosen, (std::set<uint64_t>{1, 2}));
}

}  // namespace
}  // namespace zav::zura::testing
