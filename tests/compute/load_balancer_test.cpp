// Endpoint selection per strategy, the consistent-hash ring (positions
// against an independent FNV-1a over the same texts) and the in-flight
// tickets.
#include <gtest/gtest.h>

#include <set>

#include "absl/container/flat_hash_map.h"
#include "base/hex.h"
#include "compute/group_coordinator.h"
#include "compute/load_balancer.h"

namespace zav::compute {
namespace {

EndpointId id_of(uint8_t first) {
  EndpointId id{};
  for (int i = 0; i < 32; ++i) id[i] = static_cast<uint8_t>(first + i);
  return id;
}

Endpoint endpoint(uint8_t first, uint32_t weight = 100, LoadMetrics m = {}) {
  Endpoint e;
  e.id = id_of(first);
  e.weight = weight;
  e.metrics = m;
  return e;
}

RequestContext with_session(std::string s) {
  RequestContext c;
  c.session_id = std::move(s);
  return c;
}

EndpointId pick(LoadBalancer& lb, const RequestContext& ctx = {}) {
  auto t = lb.select_endpoint(ctx);
  EXPECT_TRUE(t);
  return t ? t->id() : EndpointId{};
}

TEST(LoadBalancerRing, PositionsAreFnvOfTheDebugTextsAndStayUnique) {
  EXPECT_EQ(ring_label(id_of(1), 0).substr(0, 20), "[1, 2, 3, 4, 5, 6, 7");
  EXPECT_EQ(fnv1a_64(ring_label(id_of(1), 0)), 0x0c376170a2221517u);
  EXPECT_EQ(fnv1a_64(ring_label(id_of(1), 1)), 0x0c376070a2221364u);
  EXPECT_EQ(fnv1a_64(ring_label(id_of(1), 149)), 0x9de54f125534c58bu);
  EXPECT_EQ(fnv1a_64("session-7"), 0x1688535dcf490e1bu);

  LoadBalancer lb(LoadBalanceStrategy::ConsistentHash);
  lb.add_endpoint(endpoint(1));
  auto ring = lb.ring();
  ASSERT_EQ(ring.size(), 150u);
  EXPECT_TRUE(std::any_of(ring.begin(), ring.end(), [](auto& e) { return e.first == 0x0c376170a2221517u; }));
  // Added again: the same 150 positions and fresh counters.
  (void)lb.select_endpoint({});
  lb.add_endpoint(endpoint(1));
  EXPECT_EQ(lb.ring(), ring);
  EXPECT_EQ(lb.endpoint(id_of(1))->requests_total.load(), 0u);
  lb.add_endpoint(endpoint(2));
  EXPECT_EQ(lb.ring().size(), 300u);
  lb.remove_endpoint(id_of(1));
  EXPECT_EQ(lb.ring().size(), 150u);
}

TEST(LoadBalancer, OneMemberRoutesTwentyThousandEventsWhenTicketsAreReleased) {
  GroupCoordinator group(LoadBalanceStrategy::RoundRobin);
  std::array<uint8_t, 32> raw{};
  raw[0] = 9;
  group.admit(zura::EntityId(raw), 77, 1, 0);
  for (int i = 0; i < 20'000; ++i) {
    auto routed = group.route_event({});
    ASSERT_TRUE(routed) << "event " << i;
    EXPECT_EQ(routed->origin, 77u);
  }  // each ticket released as the delivery returns
  EXPECT_EQ(group.balancer().endpoint(raw)->active.load(), 0u);
}

TEST(LoadBalancer, FilteredOutEndpointsYieldNothingWithoutCountingAFailure) {
  LoadBalancer lb(LoadBalanceStrategy::RoundRobin);
  lb.add_endpoint(endpoint(1));
  lb.update_health(id_of(1), EndpointHealth::Unhealthy);
  EXPECT_FALSE(lb.select_endpoint({}));
  lb.update_health(id_of(1), EndpointHealth::Degraded);
  std::vector<SelectionTicket> held;
  LoadBalancer capped(LoadBalancerConfig{.max_active_per_endpoint = 3});
  capped.add_endpoint(endpoint(1));
  for (int i = 0; i < 3; ++i) held.push_back(std::move(*capped.select_endpoint({})));
  EXPECT_FALSE(capped.select_endpoint({}));
  EXPECT_EQ(capped.failed_selections(), 0u);
  held.pop_back();
  EXPECT_TRUE(capped.select_endpoint({}));
  EXPECT_TRUE(lb.select_endpoint({}));
  EXPECT_EQ(lb.failed_selections(), 0u);

  RequestContext tagged;
  tagged.required_tags = {"gpu"};
  EXPECT_FALSE(lb.select_endpoint(tagged));
}

TEST(LoadBalancer, EachStrategyPicksByItsRule) {
  const LoadMetrics busy{.load_primary = 1, .load_secondary = 1, .latency = 900, .load_tertiary = 1, .queue_depth = 9000};
  const LoadMetrics idle{};
  struct Case {
    LoadBalanceStrategy strategy;
    std::vector<Endpoint> endpoints;
    std::vector<uint8_t> expected;  // first bytes of the ids picked by consecutive requests
  };
  const std::vector<Case> cases = {
      {LoadBalanceStrategy::RoundRobin, {endpoint(1), endpoint(2), endpoint(3)}, {}},
      {LoadBalanceStrategy::LeastLatency, {endpoint(1, 100, busy), endpoint(2, 100, idle)}, {2, 2, 2}},
      {LoadBalanceStrategy::LeastLoad, {endpoint(1, 100, busy), endpoint(2, 100, idle)}, {2, 2, 2}},
      {LoadBalanceStrategy::WeightedRoundRobin, {endpoint(1, 300), endpoint(2, 100)}, {}},
  };
  for (const auto& c : cases) {
    LoadBalancer lb(c.strategy);
    for (const auto& e : c.endpoints) lb.add_endpoint(e);
    std::vector<uint8_t> order;
    for (int i = 0; i < 8; ++i) order.push_back(pick(lb)[0]);
    if (!c.expected.empty()) {
      EXPECT_EQ(std::vector<uint8_t>(order.begin(), order.begin() + c.expected.size()), c.expected)
          << int(c.strategy);
    }
    if (c.strategy == LoadBalanceStrategy::RoundRobin) {
      // List order, repeating: whichever endpoint comes first.
      for (int i = 3; i < 8; ++i) EXPECT_EQ(order[i], order[i - 3]);
      EXPECT_NE(order[0], order[1]);
      EXPECT_NE(order[1], order[2]);
      EXPECT_NE(order[0], order[2]);
    }
    if (c.strategy == LoadBalanceStrategy::WeightedRoundRobin) {
      EXPECT_EQ(std::count(order.begin(), order.end(), 1), 6) << "three to one";
    }
  }

  // Least connections follows the held tickets.
  LoadBalancer lc(LoadBalanceStrategy::LeastConnections);
  lc.add_endpoint(endpoint(1));
  lc.add_endpoint(endpoint(2));
  auto first = lc.select_endpoint({});
  auto second = lc.select_endpoint({});
  EXPECT_NE(first->id(), second->id());

  // Random, weighted random and the two choices always land on a candidate.
  for (auto s : {LoadBalanceStrategy::Random, LoadBalanceStrategy::WeightedRandom, LoadBalanceStrategy::PowerOfTwoChoices,
                 LoadBalanceStrategy::WeightedLeastConnections, LoadBalanceStrategy::Adaptive}) {
    LoadBalancer lb(s);
    lb.add_endpoint(endpoint(1));
    lb.add_endpoint(endpoint(2));
    for (int i = 0; i < 50; ++i) {
      auto got = pick(lb)[0];
      EXPECT_TRUE(got == 1 || got == 2) << int(s);
    }
  }
}

TEST(LoadBalancer, ConsistentHashMovesOnlyTheRemovedMembersKeys) {
  LoadBalancer lb(LoadBalanceStrategy::ConsistentHash);
  for (uint8_t i = 1; i <= 5; ++i) lb.add_endpoint(endpoint(i * 40));
  absl::flat_hash_map<std::string, EndpointId> before;
  for (int k = 0; k < 2000; ++k) {
    auto key = "session-" + std::to_string(k);
    before[key] = pick(lb, with_session(key));
    EXPECT_EQ(pick(lb, with_session(key)), before[key]);  // stable while membership is
  }
  const EndpointId gone = id_of(80);
  lb.remove_endpoint(gone);
  size_t moved = 0;
  for (const auto& [key, was] : before) {
    auto now = pick(lb, with_session(key));
    if (was == gone) {
      EXPECT_NE(now, gone);
      ++moved;
    } else {
      EXPECT_EQ(now, was) << key;
    }
  }
  EXPECT_GT(moved, 0u);
  // An unhealthy member's keys move too, and come back with its health.
  const EndpointId sick = id_of(120);
  lb.update_health(sick, EndpointHealth::Unhealthy);
  for (const auto& [key, was] : before) {
    if (was == sick) {
      EXPECT_NE(pick(lb, with_session(key)), sick);
    }
  }
  lb.update_health(sick, EndpointHealth::Healthy);
  for (const auto& [key, was] : before) {
    if (was == sick) {
      EXPECT_EQ(pick(lb, with_session(key)), sick);
    }
  }
}

TEST(GroupCoordinator, ReplicaKeypairsArePinnedBySeedAndIndex) {
  std::array<uint8_t, 32> seed;
  seed.fill(0x42);
  EXPECT_EQ(base::hex::encode(derive_replica_keypair(seed, 0).entity_id().bytes()),
            "6f9a2b97fac25d9daef90848f4df3a76eb7886baa2095563e85a177f87d06cfb");
  EXPECT_EQ(base::hex::encode(derive_replica_keypair(seed, 1).entity_id().bytes()),
            "726ef2383d4b2ec8d420f4dbfd4341525aaa7af01d5ed6974aef1b19de9c43dd");
  EXPECT_EQ(derive_replica_keypair(seed, 1).entity_id(), derive_replica_keypair(seed, 1).entity_id());
}

TEST(GroupCoordinator, PlacementPrefersThisNodeAndSpreads) {
  Scheduler s;
  s.node_id = 5;
  s.find_matching = [](const zura::CapabilityFilter&) { return std::vector<uint64_t>{2, 5, 9}; };
  EXPECT_EQ(GroupCoordinator::place_with_spread(s, {}, {}).value(), 5u);
  EXPECT_EQ(GroupCoordinator::place_with_spread(s, {}, {5}).value(), 2u);
  EXPECT_EQ(GroupCoordinator::place_with_spread(s, {}, {5, 2}).value(), 9u);
  EXPECT_EQ(GroupCoordinator::place_with_spread(s, {}, {2, 5, 9}).error().to_string(),
            "daemon: group: placement-failed: all candidate nodes are excluded by spread constraint");
  zura::CapabilityFilter needs_gpu;
  needs_gpu.require_gpu = true;
  s.find_matching = [](const zura::CapabilityFilter&) { return std::vector<uint64_t>{}; };
  EXPECT_EQ(GroupCoordinator::place_with_spread(s, needs_gpu, {}).error().to_string(),
            "daemon: group: placement-failed: no nodes match capability requirements");
  EXPECT_EQ(GroupError::from(DaemonError::not_found(1)).to_string(),
            "daemon: group: registry-failed: daemon not found: 0x1");
}

TEST(GroupCoordinator, MembersMoveRemoveAndRecover) {
  GroupCoordinator g(LoadBalanceStrategy::RoundRobin);
  auto eid = [](uint8_t b) {
    std::array<uint8_t, 32> r{};
    r[0] = b;
    return zura::EntityId(r);
  };
  g.admit(eid(1), 101, 7, 0);
  g.admit(eid(2), 102, 8, 1);
  g.admit(eid(3), 103, 7, 2);
  EXPECT_EQ(g.members_on_node(7), (std::vector<uint8_t>{0, 2}));
  EXPECT_TRUE(g.members_on_node(99).empty());

  g.balancer().update_health(eid(2).bytes(), EndpointHealth::Unhealthy);
  g.update_member_placement(1, 9, eid(22));
  EXPECT_EQ(g.members()[1].node_id, 9u);
  std::set<uint64_t> routed;
  for (int i = 0; i < 30; ++i) routed.insert(g.route_event({})->origin);
  EXPECT_EQ(routed, (std::set<uint64_t>{101, 102, 103}));  // routable again under its new id
  EXPECT_FALSE(g.balancer().endpoint(eid(2).bytes()));
  g.update_member_placement(5, 1, eid(9));  // no such member: nothing

  EXPECT_EQ(g.remove_last()->origin_hash, 103u);
  (void)g.remove_last();
  g.balancer().update_health(eid(1).bytes(), EndpointHealth::Unhealthy);
  EXPECT_FALSE(g.route_event({}));
  (void)g.remove_last();
  EXPECT_FALSE(g.remove_last());
}

}  // namespace
}  // namespace zav::compute
