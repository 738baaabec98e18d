// The ageing the heartbeat tick applies, on a manual clock: route slots and
// proximity edges older than the staleness limit, and the detector state
// of a forgotten peer.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "zura/capability/proximity.h"
#include "zura/node/inbound/wire.h"
#include "zura/transport/failure_detector.h"
#include "zura/transport/routing_table.h"

namespace zav::zura {
namespace {

using base::Duration;

const base::SocketAddr A = base::SocketAddr::loopback_v4(2001);
const base::SocketAddr B = base::SocketAddr::loopback_v4(2002);
constexpr uint64_t D = 0xD1, N = 0x101;
const Duration kLimit = Duration::from_secs(90);

class ExpiryTest : public ::testing::Test {
 protected:
  base::ManualClock clock;
  base::ClockOverride use_clock{clock};
};

TEST_F(ExpiryTest, RouteSlotsOlderThanTheLimitGoAndAnEmptiedRecordIsDropped) {
  RoutingTable t{1};
  (void)t.add_authenticated_route(D, A, N);
  clock.advance(Duration::from_secs(50));
  (void)t.add_route(D, B);
  const uint64_t g = t.observe(D)->generation;

  clock.advance(Duration::from_secs(40));
  EXPECT_EQ(t.expire_stale(kLimit.as_nanos_saturating()), 0u);
  EXPECT_TRUE(t.observe(D)->authenticated.present) << "an age equal to the limit stays";

  clock.advance(Duration::from_nanos(1));
  EXPECT_EQ(t.expire_stale(kLimit.as_nanos_saturating()), 0u);
  auto o = t.observe(D);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->authenticated.present);
  EXPECT_TRUE(o->unauthenticated.present);
  EXPECT_GT(o->generation, g) << "a record that lost a slot takes a new generation";

  clock.advance(Duration::from_secs(50));
  EXPECT_EQ(t.expire_stale(kLimit.as_nanos_saturating()), 1u);
  EXPECT_FALSE(t.observe(D));
}

TEST_F(ExpiryTest, ProximityEdgesOlderThanTheLimitAreTrimmed) {
  ProximityGraph g(inbound::key_of_node_id(1), ProximityConfig{});
  const auto a = inbound::key_of_node_id(1), b = inbound::key_of_node_id(2), c = inbound::key_of_node_id(3);
  g.insert_or_update_edge(a, b, 0);
  clock.advance(Duration::from_secs(10));
  g.insert_or_update_edge(b, c, 0);
  clock.advance(Duration::from_secs(80));
  EXPECT_EQ(g.expire_stale_edges(kLimit), 0u);
  clock.advance(Duration::from_nanos(1));
  EXPECT_EQ(g.expire_stale_edges(kLimit), 1u);
  EXPECT_FALSE(g.get_edge(a, b));
  EXPECT_TRUE(g.get_edge(b, c));
  EXPECT_EQ(g.edge_count(), 1u);
}

TEST_F(ExpiryTest, ForgettingAPeerHonoursItsIncarnation) {
  auto fd = FailureDetector::with_config({});
  fd->heartbeat_for_incarnation(N, A, 5);
  EXPECT_FALSE(fd->forget(N, 6)) << "a newer session's state is left alone";
  EXPECT_TRUE(fd->status(N));
  EXPECT_TRUE(fd->forget(N, 5));
  EXPECT_FALSE(fd->status(N));
  EXPECT_EQ(fd->tracked(), 0u);
  fd->heartbeat_for_incarnation(N, A, 7);
  EXPECT_TRUE(fd->forget(N, 0)) << "no incarnation known: unconditional";
}

}  // namespace
}  // namespace zav::zura
