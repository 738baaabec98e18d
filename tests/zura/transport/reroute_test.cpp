#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/clock.h"
#include "zura/transport/failure_detector.h"
#include "zura/transport/reroute.h"

namespace zav::zura {
namespace {

using base::Duration;

constexpr uint64_t P = 0x50;  // the peer that fails
constexpr uint64_t Q = 0x51;  // another peer
const base::SocketAddr F = base::SocketAddr::loopback_v4(3001);  // P's address
const base::SocketAddr G = base::SocketAddr::loopback_v4(3002);  // Q's address
const base::SocketAddr X = base::SocketAddr::loopback_v4(3003);

class RerouteTest : public ::testing::Test {
 protected:
  base::ManualClock clock;
  base::ClockOverride use_clock{clock};
  std::shared_ptr<RoutingTable> table = std::make_shared<RoutingTable>(1);
  std::shared_ptr<PeerAddrMap> peers = std::make_shared<PeerAddrMap>();
  ReroutePolicy policy{table, peers};

  void SetUp() override {
    peers->insert(P, F);
    peers->insert(Q, G);
  }
};

TEST_F(RerouteTest, FailureRemovesRoutesThroughThePeerOnly) {
  table->add_authenticated_route(100, F, P);  // only route: through P
  table->add_authenticated_route(101, F, P);  // has a fallback through Q
  table->add_route(101, G);
  table->add_authenticated_route(102, X, P);  // via P at another address: still P
  table->add_route(103, F);                   // P's address, whoever taught it
  table->add_authenticated_route(103, G, Q);
  table->add_authenticated_route(104, G, Q);  // unrelated
  policy.apply_failure(P, 0, 0);
  EXPECT_FALSE(table->observe(100));
  EXPECT_EQ(table->lookup(101), G);
  EXPECT_FALSE(table->observe(102));
  EXPECT_EQ(table->lookup(103), G);
  EXPECT_FALSE(table->observe(103)->unauthenticated.present);
  EXPECT_EQ(table->lookup(104), G);
  EXPECT_EQ(policy.failure_reroutes(), 1u) << "one per failure, however many routes";
  policy.apply_failure(P, 0, 0);
  EXPECT_EQ(policy.failure_reroutes(), 1u) << "nothing left to remove";
}

TEST_F(RerouteTest, GuardsThatStopAFailure) {
  table->add_authenticated_route(100, F, P);
  policy.apply_failure(0x99, 0, 0);  // unknown to the peer map, though...
  table->add_authenticated_route(101, F, 0x99);  // ...routes name it
  policy.apply_failure(0x99, 0, 0);
  EXPECT_TRUE(table->lookup(101));

  policy.with_peer_snapshot([](uint64_t) { return PeerLinkSnapshot{F, F, 7}; });
  policy.apply_failure(P, 6, 0);
  EXPECT_TRUE(table->lookup(100)) << "the verdict concerns an older session";

  policy.set_verdict_check([](uint64_t, uint64_t epoch) { return epoch == 3; });
  policy.set_verdict_check([](uint64_t, uint64_t) { return true; });  // ignored: set once
  policy.apply_failure(P, 7, 2);
  EXPECT_TRUE(table->lookup(100)) << "stale verdict";
  policy.apply_failure(P, 0, 3);
  EXPECT_FALSE(table->lookup(100)) << "unknown incarnation, current verdict";

  table->add_authenticated_route(100, F, P);
  table->set_next_generation_for_test(UINT64_MAX);
  table->add_route(200, G);  // takes the last generation
  ASSERT_TRUE(table->generation_wrapped());
  policy.apply_failure(P, 7, 3);
  EXPECT_TRUE(table->lookup(100)) << "a wrapped table is frozen";
  table->remove_route_if_from_hop(P, F, P, true);
  policy.apply_recovery(P, 7, 3);
  EXPECT_FALSE(table->observe(P));
}

// Another writer changes the destination between observation and change:
// the policy observes again, four attempts in all.
TEST_F(RerouteTest, RetriesWhileTheDestinationKeepsChanging) {
  for (int interfering : {2, 3, 4}) {
    auto t = std::make_shared<RoutingTable>(1);
    ReroutePolicy p(t, peers);
    t->add_authenticated_route(100, F, P);
    int calls = 0;
    p.with_peer_snapshot([&](uint64_t) {
      // Call 1 is the initial snapshot; calls 2.. come from the attempts.
      if (++calls >= 2 && calls < 2 + interfering) t->add_route(100, calls % 2 ? G : X);
      return PeerLinkSnapshot{F, F, 7};
    });
    p.apply_failure(P, 7, 0);
    EXPECT_EQ(calls, 1 + std::min(interfering + 1, ReroutePolicy::kAttemptsPerDestination))
        << interfering;
    EXPECT_EQ(t->observe(100)->authenticated.present, interfering >= 4) << interfering;
  }
}

TEST_F(RerouteTest, RecoveryInstallsADirectOrRelayedRoute) {
  policy.with_peer_snapshot([](uint64_t node) -> std::optional<PeerLinkSnapshot> {
    if (node == P) return PeerLinkSnapshot{F, F, 7};
    if (node == Q) return PeerLinkSnapshot{G, std::nullopt, 8};
    return std::nullopt;
  });
  policy.apply_recovery(P, 7, 0);
  EXPECT_EQ(table->lookup_authenticated(P), (std::pair{P, F}));
  EXPECT_EQ(table->observe(P)->authenticated.metric, 1);
  policy.apply_recovery(Q, 8, 0);
  EXPECT_FALSE(table->lookup_authenticated(Q));
  EXPECT_EQ(table->lookup(Q), G);
  EXPECT_EQ(policy.recovery_installs(), 2u);

  const uint64_t g = table->observe(Q)->generation;
  policy.apply_recovery(Q, 8, 0);
  EXPECT_EQ(policy.recovery_installs(), 2u) << "already in place";
  EXPECT_EQ(table->observe(Q)->generation, g);
  policy.apply_recovery(Q, 9, 0);
  EXPECT_EQ(policy.recovery_installs(), 2u) << "another session";

  // A relayed recovery writes the unauthenticated slot and removes nothing:
  // an authenticated route elsewhere keeps winning on equal metrics.
  table->add_authenticated_route(Q, X, 0x77);
  policy.apply_recovery(Q, 8, 0);
  EXPECT_EQ(policy.recovery_installs(), 3u);
  EXPECT_EQ(table->lookup(Q), X);
  EXPECT_EQ(table->observe(Q)->unauthenticated.next_hop_addr, G);

  // Without a snapshot answer the peer map decides, never as direct.
  peers->insert(0x60, X);
  policy.apply_recovery(0x60, 0, 0);
  EXPECT_EQ(table->lookup(0x60), X);
  EXPECT_FALSE(table->lookup_authenticated(0x60));
  policy.apply_recovery(0x61, 0, 0);
  EXPECT_FALSE(table->observe(0x61));
}

// Failure, recovery and a stale verdict end to end, with writers racing
// the generations of the destinations the policy works on.
TEST_F(RerouteTest, DetectorDrivenScenarioWithConcurrentWriters) {
  auto fd = FailureDetector::with_config({});
  policy.with_peer_snapshot([&](uint64_t node) -> std::optional<PeerLinkSnapshot> {
    auto a = peers->get(node);
    if (!a) return std::nullopt;
    return PeerLinkSnapshot{*a, *a, node == P ? 7u : 8u};
  });
  policy.set_verdict_check([&](uint64_t node, uint64_t epoch) { return fd->epoch(node) == epoch; });
  std::vector<PeerFailureEvent> failures;
  fd->set_on_failure([&](const PeerFailureEvent& e) {
    failures.push_back(e);
    policy.apply_failure(e.node_id, e.incarnation, e.epoch);
  });
  fd->set_on_recovery([&](const PeerFailureEvent& e) {
    policy.apply_recovery(e.node_id, e.incarnation, e.epoch);
  });

  constexpr uint64_t kDests = 256;
  for (uint64_t d = 1000; d < 1000 + kDests; ++d) {
    table->add_authenticated_route(d, F, P);
    if (d % 2) table->add_route(d, G);
  }
  fd->heartbeat_for_incarnation(P, F, 7);
  fd->heartbeat_for_incarnation(Q, G, 8);

  // Writers: Q's routes arrive in the unauthenticated slots, P's routes are
  // re-learned in the authenticated ones; a reader checks that every
  // destination's generation only ever grows.
  std::atomic<bool> stop{false};
  std::atomic<bool> generations_ok{true};
  std::thread via_q([&] {
    for (uint64_t i = 0; !stop.load(); ++i) table->add_route(1000 + (i * 7) % kDests, G);
  });
  std::thread via_p([&] {
    for (uint64_t i = 0; !stop.load(); ++i)
      table->add_authenticated_route(1000 + (i * 13) % kDests, i % 3 ? F : X, P);
  });
  std::thread reader([&] {
    std::map<uint64_t, uint64_t> seen;
    for (uint64_t i = 0; !stop.load(); ++i) {
      const uint64_t d = 1000 + i % kDests;
      if (auto o = table->observe(d)) {
        if (o->generation < seen[d]) generations_ok = false;
        seen[d] = o->generation;
      }
    }
  });
  fd->heartbeat_for_incarnation(Q, G, 8);
  clock.advance(Duration::from_secs(91));
  fd->heartbeat_for_incarnation(Q, G, 8);
  fd->check();  // P fails while the writers run
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  via_q.join();
  via_p.join();
  reader.join();
  EXPECT_TRUE(generations_ok.load());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].node_id, P);
  EXPECT_EQ(fd->status(Q), NodeStatus::Alive);

  // Routes through Q survived whatever the race did to P's.
  for (uint64_t d = 1000; d < 1000 + kDests; ++d) {
    auto o = table->observe(d);
    if (d % 2 || d % 7 == 0) {
      ASSERT_TRUE(o) << d;
    }
    if (o && o->unauthenticated.present) {
      EXPECT_EQ(o->unauthenticated.next_hop_addr, G) << d;
    }
  }

  // With the writers gone the same verdict clears what they re-learned.
  policy.apply_failure(P, 7, failures[0].epoch);
  for (const auto& [dest, e] : table->all_route_candidates())
    EXPECT_TRUE(e.via != P && e.next_hop_addr != F) << dest;

  // P comes back: a direct route to it, and the failure verdict is stale.
  fd->heartbeat_for_incarnation(P, F, 7);
  EXPECT_EQ(table->lookup_authenticated(P), (std::pair{P, F}));
  table->add_authenticated_route(1000, F, P);
  policy.apply_failure(P, 7, failures[0].epoch);
  EXPECT_EQ(table->lookup(1000), F) << "a stale verdict removes nothing";
  EXPECT_EQ(table->lookup(P), F);
}

}  // namespace
}  // namespace zav::zura
