// Announcement and discovery between real nodes on 127.0.0.1/.2/.3:
// convergence along a line, re-announcing after a change and after a
// throttle, and island topology, matching and reservations on two nodes,
// including their expiry when nobody republishes them.
#include <gtest/gtest.h>

#include <set>

#include "node_fixture.h"
#include "rt/time.h"
#include "zura/capability/capability_filter.h"
#include "zura/capability/capability_set.h"
#include "zura/capability/scope.h"
#include "zura/fold/capability_bridge.h"
#include "zura/fold/island_match.h"
#include "zura/fold/reservation_fold.h"
#include "zura/node/announcements.h"
#include "zura/node/folds.h"
#include "zura/node/routing.h"
#include "zura/node/rpc_tables.h"
#include "zura/node/traversal.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"

namespace zav::zura::testing {
namespace {

using Outcome = base::Result<ReservationOutcome, bus::AdapterError>;

rt::Task<ZuraNode::AnnounceResult> announce(std::shared_ptr<ZuraNode> n, CapabilitySet caps) {
  co_return co_await n->announce_capabilities(std::move(caps));
}
rt::Task<base::Result<size_t, bus::AdapterError>> publish_island(std::shared_ptr<ZuraNode> n, IslandRecord r) {
  co_return co_await n->publish_island_topology(std::move(r));
}
rt::Task<Outcome> reserve(std::shared_ptr<ZuraNode> n, uint64_t island, uint64_t until) {
  co_return co_await n->reserve_island(island, until);
}
rt::Task<Outcome> release(std::shared_ptr<ZuraNode> n, uint64_t island) { co_return co_await n->release_island(island); }
rt::Task<base::Result<std::optional<uint64_t>, bus::AdapterError>> claim(std::shared_ptr<ZuraNode> n,
                                                                         MatchCriteria c, uint64_t until) {
  co_return co_await n->claim_island(std::move(c), until);
}

rt::Task<void> wake(std::shared_ptr<ZuraNode> n) {
  n->wake_baseline_reannounce();
  co_return;
}

bool knows_tag(const ZuraNode& at, uint64_t about, const std::string& tag) {
  auto set = synthesize_capability_set_if_known(*at.folds->capability_fold, about);
  if (!set) return false;
  auto v = set->sorted_tag_texts();
  return std::find(v.begin(), v.end(), tag) != v.end();
}

IslandRecord island(uint64_t id, float load, std::vector<std::string> caps = {}) {
  IslandRecord r;
  r.id = id;
  r.units = {1, 2};
  r.host = 0xdead;  // replaced by the publisher's id
  r.capabilities = std::move(caps);
  r.load = load;
  r.p50_latency_us = 100;
  return r;
}

class DiscoveryMeshTest : public NodeTest {
 protected:
  static ZuraNodeConfig quick(uint8_t octet) {
    auto c = config_at(octet);
    c.capability_reannounce_min_interval = base::Duration::from_millis(400);
    c.capability_change_debounce = base::Duration::from_millis(100);
    return c;
  }

  // Nodes 1..n on a line, each connected to the next, started through
  // their shared handle.
  void line(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      nodes.push_back(build(quick(static_cast<uint8_t>(i + 1))));
      ASSERT_TRUE(nodes.back());
    }
    for (size_t i = 0; i + 1 < n; ++i) connect_pair(nodes[i], nodes[i + 1]);
    for (auto& node : nodes) start_arc(node);
  }
  void TearDown() override {
    for (auto& n : nodes) shutdown(n);
  }
  ZuraNode::AnnounceResult say(size_t i, CapabilitySet caps) { return run(announce(nodes[i], std::move(caps))); }
  // Every node announced and heard by its direct neighbours.
  void introduce() {
    for (size_t i = 0; i < nodes.size(); ++i) ASSERT_TRUE(say(i, CapabilitySet{}.add_tag("gpu")));
    for (size_t i = 0; i + 1 < nodes.size(); ++i) {
      ASSERT_TRUE(eventually([&] { return knows_tag(*nodes[i], nodes[i + 1]->node_id, "gpu"); }));
      ASSERT_TRUE(eventually([&] { return knows_tag(*nodes[i + 1], nodes[i]->node_id, "gpu"); }));
    }
  }

  std::vector<std::shared_ptr<ZuraNode>> nodes;
};

TEST_F(DiscoveryMeshTest, ThreeNodesOnALineLearnEachOthersCapabilities) {
  line(3);
  const char* tags[] = {"role.first", "role.second", "role.third"};
  for (size_t i = 0; i < 3; ++i) {
    auto r = say(i, CapabilitySet{}.add_tag(tags[i]));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, AnnounceOutcome::Sent);
  }
  for (size_t at = 0; at < 3; ++at) {
    for (size_t about = 0; about < 3; ++about) {
      EXPECT_TRUE(eventually([&] { return knows_tag(*nodes[at], nodes[about]->node_id, tags[about]); }))
          << at << " about " << about;
    }
  }
  // The far end learned the route back through the middle node, one hop out.
  auto route = nodes[2]->routing->router->routing_table()->lookup_authenticated(nodes[0]->node_id);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->first, nodes[1]->node_id);
  auto seen = nodes[2]->routing->router->routing_table()->observe(nodes[0]->node_id);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->authenticated.metric, 3);
  // Discovery on the far end finds the first node by its tag.
  CapabilityFilter f;
  f.require_tags = {"role.first"};
  EXPECT_EQ(nodes[2]->find_nodes_by_filter_scoped(f, {ScopeFilter::Any{}}),
            std::vector<uint64_t>{nodes[0]->node_id});
}

TEST_F(DiscoveryMeshTest, ABurstOfServiceChangesIsReannouncedOnceAfterTheDebounce) {
  line(2);
  introduce();
  auto& counters = nodes[0]->announcements->counters;
  const auto sent = counters.sent.load();
  uint64_t registration_id = 0;
  for (const char* name : {"echo", "sum", "ping"}) {
    nodes[0]->rpc->local_services->insert(name, ++registration_id, LocalServiceScope::Public);
  }
  for (const char* name : {"zrpc:echo", "zrpc:sum", "zrpc:ping"}) {
    EXPECT_TRUE(eventually([&] { return knows_tag(*nodes[1], nodes[0]->node_id, name); })) << name;
  }
  run(rt::sleep(base::Duration::from_millis(300)));  // room for a second announcement, were one due
  EXPECT_EQ(counters.sent.load(), sent + 1);

  // A removal is a change as well.
  nodes[0]->rpc->local_services->remove_if("sum", 2);
  EXPECT_TRUE(eventually([&] { return !knows_tag(*nodes[1], nodes[0]->node_id, "zrpc:sum"); }));
}

TEST_F(DiscoveryMeshTest, AThrottledAnnouncementIsSentOnceTheIntervalHasPassed) {
  line(2);
  introduce();
  auto& counters = nodes[0]->announcements->counters;
  run(rt::sleep(base::Duration::from_millis(450)));  // past the interval of the introduction
  ASSERT_EQ(*say(0, CapabilitySet{}.add_tag("v.one")), AnnounceOutcome::Sent);
  ASSERT_EQ(*say(0, CapabilitySet{}.add_tag("v.two")), AnnounceOutcome::Throttled);
  ASSERT_EQ(*say(0, CapabilitySet{}.add_tag("v.three")), AnnounceOutcome::Throttled);
  EXPECT_EQ(counters.deferred_scheduled.load(), 1u);  // the pending one covers the third
  EXPECT_FALSE(knows_tag(*nodes[1], nodes[0]->node_id, "v.three"));
  // The deferred send carries what is current when it fires.
  EXPECT_TRUE(eventually([&] { return knows_tag(*nodes[1], nodes[0]->node_id, "v.three"); }));
  // The peer may hold the announcement before the sender has counted it.
  EXPECT_TRUE(eventually([&] { return counters.deferred_sent.load() == 1u; }));
}

TEST_F(DiscoveryMeshTest, IslandsArePublishedMatchedReservedAndReleasedAcrossTwoNodes) {
  line(2);
  introduce();
  auto& host = nodes[0];
  auto& other = nodes[1];
  ASSERT_EQ(*run(publish_island(host, island(7, 0.2f))), 1u);
  ASSERT_EQ(*run(publish_island(host, island(3, 0.9f, {"model:abc"}))), 1u);
  ASSERT_EQ(*run(publish_island(host, island(1, 0.9f))), 1u);
  auto bad = run(publish_island(host, island(9, std::numeric_limits<float>::quiet_NaN())));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "connection error: island: load must be finite");

  MatchCriteria c;
  c.tags_all = {"gpu"};
  ASSERT_TRUE(eventually([&] { return other->match_islands(c).size() == 3; }));
  struct Case {
    SelectionPolicy policy;
    float target;
    std::optional<std::string> prefer;
    std::vector<uint64_t> want;
  };
  for (const auto& cs : std::vector<Case>{{SelectionPolicy::Pack, 0.5f, std::nullopt, {1, 3, 7}},
                                          {SelectionPolicy::LeastLoaded, 0.5f, std::nullopt, {7, 1, 3}},
                                          {SelectionPolicy::LoadBand, 0.5f, std::nullopt, {7, 1, 3}},
                                          {SelectionPolicy::LowestId, 0.5f, std::nullopt, {1, 3, 7}},
                                          {SelectionPolicy::LeastLoaded, 0.5f, "model:abc", {3, 7, 1}}}) {
    c.selection = cs.policy;
    c.load_band_target = cs.target;
    c.prefer_capability = cs.prefer;
    EXPECT_EQ(other->match_islands(c), cs.want);
    EXPECT_EQ(host->match_islands(c), cs.want);  // the host sees its own at once
  }
  // Excluded hosts are never offered.
  other->announcements->island_match_exclusions.store(std::make_shared<const ExcludedHosts>(ExcludedHosts{host->node_id}));
  EXPECT_TRUE(other->match_islands(c).empty());
  other->announcements->island_match_exclusions.store(nullptr);

  // The other node claims the least loaded island; the host then loses it.
  const uint64_t later = base::wall_now_us() + 3'600'000'000ull;
  c.selection = SelectionPolicy::LeastLoaded;
  c.prefer_capability.reset();
  auto claimed = run(claim(other, c, later));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(*claimed, std::optional<uint64_t>(7));
  ASSERT_TRUE(eventually([&] { return holder_of(*host->folds->reservation_fold, 7) == other->node_id; }));
  EXPECT_EQ(*run(reserve(host, 7, later)), ReservationOutcome::Lost);
  EXPECT_EQ(*run(release(host, 7)), ReservationOutcome::Lost);  // not the holder
  // Claiming again skips the held island and takes the next one.
  auto next = run(claim(host, c, later));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, std::optional<uint64_t>(1));

  EXPECT_EQ(*run(release(other, 7)), ReservationOutcome::Won);
  ASSERT_TRUE(eventually([&] { return !holder_of(*host->folds->reservation_fold, 7); }));
  EXPECT_EQ(*run(reserve(host, 7, later)), ReservationOutcome::Won);
  EXPECT_EQ(*run(reserve(host, 7, later + 1)), ReservationOutcome::Won);  // renewing its own hold
  ASSERT_TRUE(eventually([&] { return holder_of(*other->folds->reservation_fold, 7) == host->node_id; }));
  EXPECT_EQ(*run(reserve(other, 7, later)), ReservationOutcome::Lost);
}

TEST_F(DiscoveryMeshTest, IslandsAndHoldsLeaveEveryFoldWhenNobodyRepublishes) {
  base::ManualClock clock(std::chrono::nanoseconds(base::wall_now_ns()), base::mono_now());
  base::ClockOverride over(clock);
  line(2);
  introduce();
  ASSERT_TRUE(run(publish_island(nodes[0], island(5, 0.1f))));
  const uint64_t later = base::wall_now_us() + 3'600'000'000ull;
  ASSERT_EQ(*run(reserve(nodes[1], 5, later)), ReservationOutcome::Won);
  MatchCriteria c;
  ASSERT_TRUE(eventually([&] { return nodes[1]->match_islands(c) == std::vector<uint64_t>{5}; }));
  ASSERT_TRUE(eventually([&] { return holder_of(*nodes[0]->folds->reservation_fold, 5) == nodes[1]->node_id; }));

  clock.advance(base::Duration::from_secs(29));
  run(rt::sleep(base::Duration::from_millis(600)));  // a sweep of each fold
  EXPECT_EQ(nodes[1]->match_islands(c), std::vector<uint64_t>{5});
  clock.advance(base::Duration::from_secs(2));
  for (auto& n : nodes) {
    EXPECT_TRUE(eventually([&] { return n->match_islands(c).empty(); }));
    EXPECT_TRUE(eventually([&] { return !holder_of(*n->folds->reservation_fold, 5); }));
  }
  // With the hold gone the host takes its island back.
  EXPECT_EQ(*run(reserve(nodes[0], 5, later)), ReservationOutcome::Won);
  // The nodes read the process clock until they stop: they stop before this
  // test's clock goes away.
  for (auto& n : nodes) shutdown(n);
  nodes.clear();
}

TEST_F(DiscoveryMeshTest, BackgroundAnnouncingNeedsTheSharedHandle) {
  for (uint8_t octet : {1, 2}) {
    auto c = quick(octet);
    c.capability_reannounce_interval = base::Duration::from_millis(100);
    c.capability_reannounce_min_interval = base::Duration::from_millis(50);
    nodes.push_back(build(c));
    ASSERT_TRUE(nodes.back());
  }
  connect_pair(nodes[0], nodes[1]);
  start(nodes[0]);  // plain start: no self handle
  start_arc(nodes[1]);
  auto& plain = nodes[0]->announcements->counters;
  auto& shared = nodes[1]->announcements->counters;
  ASSERT_TRUE(say(0, CapabilitySet{}.add_tag("gpu")));
  ASSERT_TRUE(say(1, CapabilitySet{}.add_tag("gpu")));

  // The periodic pass re-announces, and checks the observed address first.
  nodes[1]->traversal->reflex_addr.store(std::make_shared<const base::SocketAddr>(base::SocketAddr::v4({127, 0, 0, 9}, 9)));
  const auto sent = shared.sent.load();
  EXPECT_TRUE(eventually([&] { return shared.sent.load() >= sent + 2; }));
  EXPECT_GE(shared.reflex_drifts.load(), 1u);
  // Without a self handle the wake does nothing either.
  run(wake(nodes[0]));

  // Meanwhile the plainly started node announced only when asked, and a
  // service change there is not announced either.
  nodes[0]->rpc->local_services->insert("quiet", 1, LocalServiceScope::Public);
  run(rt::sleep(base::Duration::from_millis(300)));
  EXPECT_EQ(plain.attempts.load(), 1u);
  EXPECT_EQ(plain.deferred_scheduled.load(), 0u);
}

TEST_F(DiscoveryMeshTest, TheBaselineWakeAnnouncesOnlyFromInsideTheRuntime) {
  nodes.push_back(build(quick(1)));
  ASSERT_TRUE(nodes.back());
  start_arc(nodes[0]);
  auto& counters = nodes[0]->announcements->counters;
  nodes[0]->wake_baseline_reannounce();  // the test thread is outside every runtime
  run(rt::sleep(base::Duration::from_millis(100)));
  EXPECT_EQ(counters.attempts.load(), 0u);
  run(wake(nodes[0]));
  EXPECT_TRUE(eventually([&] { return counters.sent.load() == 1; }));
  EXPECT_EQ(nodes[0]->announcements->local_emission.load()->announcement->ttl_secs, 300u);
}

TEST_F(DiscoveryMeshTest, ANewPeerIsToldTheCurrentAnnouncementRightAfterItsSession) {
  line(1);
  ASSERT_TRUE(say(0, CapabilitySet{}.add_tag("role.early")));
  nodes.push_back(build(quick(2)));
  ASSERT_TRUE(nodes.back());
  connect_pair(nodes[0], nodes[1]);  // the first node is running, the newcomer accepts
  start_arc(nodes[1]);
  const auto attempts = nodes[0]->announcements->counters.attempts.load();
  EXPECT_TRUE(eventually([&] { return knows_tag(*nodes[1], nodes[0]->node_id, "role.early"); }));
  EXPECT_EQ(nodes[0]->announcements->counters.attempts.load(), attempts);  // pushed, not re-announced
}

}  // namespace
}  // namespace zav::zura::testing
