#include <gtest/gtest.h>

#include "base/clock.h"
#include "zura/transport/routing_table.h"

namespace zav::zura {
namespace {

using base::Duration;

const base::SocketAddr A = base::SocketAddr::loopback_v4(1001);
const base::SocketAddr B = base::SocketAddr::loopback_v4(1002);
const base::SocketAddr C = base::SocketAddr::loopback_v4(1003);
constexpr uint64_t D = 0xD0;   // a destination
constexpr uint64_t N = 0x100;  // a next-hop node

class RoutingTableTest : public ::testing::Test {
 protected:
  base::ManualClock clock;
  base::ClockOverride use_clock{clock};
  RoutingTable t{1};

  uint64_t generation(uint64_t dest) {
    auto o = t.observe(dest);
    return o ? o->generation : 0;
  }
};

TEST_F(RoutingTableTest, AddRouteGenerations) {
  EXPECT_FALSE(t.lookup(D));
  EXPECT_FALSE(t.observe(D));
  const uint64_t g1 = t.add_route(D, A);
  EXPECT_GE(g1, 1u);
  EXPECT_EQ(t.lookup(D), A);
  EXPECT_EQ(t.add_route(D, A), g1) << "a renewal keeps the generation";
  const uint64_t g2 = t.add_route(D, B);
  EXPECT_GT(g2, g1);
  EXPECT_EQ(t.add_authenticated_route(D, B, N), g2 + 1);
  EXPECT_EQ(t.add_authenticated_route(D, B, N), g2 + 1);
  EXPECT_EQ(t.add_authenticated_route(D, B, N + 1), g2 + 2) << "another via is a change";
}

TEST_F(RoutingTableTest, EffectiveRoutePrefersAuthenticatedOnEqualMetric) {
  t.add_route(D, A);
  t.add_authenticated_route(D, B, N);
  EXPECT_EQ(t.lookup(D), B);
  EXPECT_EQ(t.lookup_authenticated(D), (std::pair{N, B}));
  RoutingTable u(1);
  u.add_route(D, A);
  u.add_authenticated_route_with_metric(D, B, N, 2);
  EXPECT_EQ(u.lookup(D), A);
  RoutingTable only(1);
  only.add_route(D, A);
  EXPECT_FALSE(only.lookup_authenticated(D));
}

TEST_F(RoutingTableTest, StaleSlotsAreSkippedAtTheExactBoundary) {
  t.set_max_route_age(Duration::from_secs(1).as_nanos_saturating());
  t.add_authenticated_route(D, B, N);
  clock.advance(Duration::from_millis(500));
  t.add_route(D, A);  // authenticated is older by 500 ms
  clock.advance(Duration::from_millis(500));
  EXPECT_EQ(t.lookup(D), B) << "exactly 1 s old is still fresh";
  clock.advance(Duration::from_nanos(1));
  EXPECT_EQ(t.lookup(D), A) << "1.000000001 s old is stale; the other slot takes over";
  EXPECT_FALSE(t.lookup_authenticated(D));
  auto o = t.observe(D);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->authenticated.present);
  EXPECT_FALSE(o->authenticated.fresh);
  EXPECT_EQ(o->effective.next_hop_addr, A);
  clock.advance(Duration::from_millis(500));
  EXPECT_FALSE(t.lookup(D));
  EXPECT_TRUE(t.observe(D)) << "stale routes stay stored";
  EXPECT_EQ(t.all_route_candidates().size(), 2u);
}

TEST_F(RoutingTableTest, MeteredOffers) {
  t.add_route_with_metric(D, A, 3);
  const uint64_t g = generation(D);
  clock.advance(Duration::from_secs(10));
  t.set_max_route_age(Duration::from_secs(5).as_nanos_saturating());
  t.add_route_with_metric(D, B, 5);
  EXPECT_EQ(t.lookup(D), A) << "worse offer renews the current route";
  EXPECT_EQ(generation(D), g);
  t.add_route_with_metric(D, B, 2);
  EXPECT_EQ(t.lookup(D), B);
  EXPECT_GT(generation(D), g);

  RoutingTable u(1);
  u.set_max_route_age(Duration::from_secs(5).as_nanos_saturating());
  u.add_authenticated_route_with_metric(D, A, N, 3);
  const uint64_t ga = [&] { return u.observe(D)->generation; }();
  clock.advance(Duration::from_secs(10));
  u.add_authenticated_route_with_metric(D, B, N, 5);
  EXPECT_FALSE(u.lookup(D)) << "a worse authenticated offer from elsewhere renews nothing";
  u.add_authenticated_route_with_metric(D, A, N, 3);
  EXPECT_EQ(u.lookup(D), A) << "the identical route is renewed";
  EXPECT_EQ(u.observe(D)->generation, ga);
  u.add_authenticated_route_with_metric(D, B, N + 1, 1);
  EXPECT_EQ(u.lookup_authenticated(D), (std::pair{N + 1, B}));
}

TEST_F(RoutingTableTest, RemoveFromHop) {
  auto unknown = t.remove_route_if_from_hop(D, A, N, true);
  EXPECT_FALSE(unknown.removed || unknown.installed || unknown.has_route ||
               unknown.effective_changed());
  EXPECT_EQ(unknown.generation, 0u);
  EXPECT_FALSE(t.observe(D)) << "no record was created";

  t.add_route(D, A);
  const uint64_t g = t.add_authenticated_route(D, B, N);
  auto kept = t.remove_route_if_from_hop(D, C, N + 1, true);
  EXPECT_FALSE(kept.removed);
  EXPECT_EQ(kept.generation, g);
  auto r = t.remove_route_if_from_hop(D, A, N, false);
  EXPECT_TRUE(r.removed);
  EXPECT_EQ(r.previous, B);
  EXPECT_EQ(r.current, A);
  EXPECT_TRUE(r.has_route && r.effective_changed());
  EXPECT_GT(r.generation, g);
  auto last = t.remove_route_if_from_hop(D, A, N, true);
  EXPECT_TRUE(last.removed);
  EXPECT_FALSE(last.has_route);
  EXPECT_FALSE(t.observe(D)) << "clearing the last slot drops the record";
}

TEST_F(RoutingTableTest, CompareThenChange) {
  const uint64_t g = t.add_route(D, A);
  EXPECT_FALSE(t.remove_failed_candidates_if_unchanged(D, g + 5, N, A));
  EXPECT_FALSE(t.install_metered_if_unchanged(D, g - 1, N, B, 1));
  EXPECT_EQ(t.lookup(D), A) << "a stale expectation changes nothing";

  auto inst = t.install_metered_if_unchanged(D, g, N, B, 1);
  ASSERT_TRUE(inst);
  EXPECT_TRUE(inst->installed);
  EXPECT_EQ(inst->previous, A);
  EXPECT_EQ(inst->current, B);
  EXPECT_EQ(inst->generation, 0u);
  const uint64_t g2 = generation(D);
  EXPECT_GT(g2, g);
  auto rm = t.remove_failed_candidates_if_unchanged(D, g2, N, A);
  ASSERT_TRUE(rm);
  EXPECT_TRUE(rm->removed);
  EXPECT_FALSE(rm->has_route);
  EXPECT_FALSE(t.observe(D));

  auto created = t.install_metered_if_unchanged(D, 0, std::nullopt, C, 4);
  ASSERT_TRUE(created) << "generation 0 stands for no record";
  EXPECT_EQ(t.lookup(D), C);
  EXPECT_FALSE(t.install_metered_if_unchanged(D, 0, std::nullopt, A, 1));
}

TEST_F(RoutingTableTest, RegistrationGuardRemovalNeedsTheSameGeneration) {
  const uint64_t g = t.add_route(D, A);
  t.add_route(D, A);  // renewal: the guard's generation still matches
  t.remove_route_if_generation(D, 0);
  EXPECT_TRUE(t.lookup(D));
  t.remove_route_if_generation(D, g);
  EXPECT_FALSE(t.observe(D));

  const uint64_t g2 = t.add_route(D, A);
  t.add_authenticated_route(D, B, N);
  t.remove_route_if_generation(D, g2);
  EXPECT_EQ(t.lookup(D), B) << "touched since: nothing removed";
  EXPECT_TRUE(t.observe(D)->unauthenticated.present);
}

TEST_F(RoutingTableTest, ClearAuthenticatedVia) {
  for (uint64_t d = 1; d <= 5; ++d) t.add_authenticated_route(d, A, d % 2 == 0 ? N : N + 1);
  t.add_route(2, B);
  t.clear_authenticated_via(N);
  EXPECT_EQ(t.lookup(2), B);
  EXPECT_FALSE(t.observe(4));
  EXPECT_EQ(t.lookup_authenticated(3), (std::pair{N + 1, A}));
  EXPECT_EQ(t.all_route_candidates().size(), 4u);
}

TEST_F(RoutingTableTest, EffectiveChangedComparesFullAddresses) {
  RoutingTable::TransitionOutcome none;
  EXPECT_FALSE(none.effective_changed());
  std::array<uint8_t, 16> ip{};
  ip[15] = 1;
  RoutingTable::TransitionOutcome scope{base::SocketAddr::v6(ip, 80, 0, 1), base::SocketAddr::v6(ip, 80, 0, 2)};
  EXPECT_TRUE(scope.effective_changed());
  RoutingTable::TransitionOutcome family{base::SocketAddr::v4({0, 0, 0, 1}, 80), base::SocketAddr::v6(ip, 80)};
  EXPECT_TRUE(family.effective_changed());
  RoutingTable::TransitionOutcome same{A, A};
  EXPECT_FALSE(same.effective_changed());
  RoutingTable::TransitionOutcome gone{A, std::nullopt};
  EXPECT_TRUE(gone.effective_changed());
}

TEST_F(RoutingTableTest, GenerationWrapIsSticky) {
  t.set_next_generation_for_test(UINT64_MAX);
  EXPECT_FALSE(t.generation_wrapped());
  EXPECT_EQ(t.add_route(D, A), UINT64_MAX);
  EXPECT_TRUE(t.generation_wrapped());
  EXPECT_EQ(t.add_route(D, B), 0u);
  EXPECT_TRUE(t.generation_wrapped());
}

}  // namespace
}  // namespace zav::zura
