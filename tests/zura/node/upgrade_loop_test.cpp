// The relayed-to-direct upgrade loop on three started nodes on 127.0.0.1
// (A), 127.0.0.2 (R) and 127.0.0.3 (B): A and B each hold a direct session
// with R and a relayed one with each other through R. A is whichever of
// the two has the smaller node id, the end that starts upgrades.
#include <gtest/gtest.h>

#include "node_fixture.h"
#include "upgrade_fixture.h"
#include "zura/node/lifecycle.h"
#include "zura/node/rendezvous_pair.h"
#include "zura/node/sessions.h"
#include "zura/node/stream_api.h"
#include "zura/node/traversal.h"
#include "zura/node/upgrade_cache.h"
#include "zura/transport/session.h"
#include "zura/transport/traversal_stats.h"

namespace zav::zura {
namespace {

using base::Duration;
using testing::eventually;
using testing::NodeTest;

rt::Task<base::Result<uint64_t, bus::AdapterError>> via(std::shared_ptr<ZuraNode> from, std::shared_ptr<ZuraNode> relay,
                                                        std::shared_ptr<ZuraNode> to) {
  co_return co_await from->connect_via(relay->socket->local_addr(), to->noise_static.public_key, to->node_id);
}
rt::Task<base::Result<bool, bus::AdapterError>> cas(std::shared_ptr<ZuraNode> from, std::shared_ptr<ZuraNode> to,
                                                    uint64_t expected) {
  co_return co_await from->connect_via_cas(to->socket->local_addr(), to->noise_static.public_key, to->node_id,
                                           expected);
}

class UpgradeLoopTest : public NodeTest {
 protected:
  static ZuraNodeConfig config_on(uint8_t last, bool auto_upgrade = true) {
    auto c = testing::config_at(last);
    c.handshake_timeout = Duration::from_secs(2);
    c.auto_direct_upgrade = auto_upgrade;
    return c;
  }

  // Builds the three, links A and B to R, starts them (A and B with the
  // upgrade loop unless told otherwise) and connects A to B through R.
  void bring_up(bool auto_upgrade = true, const std::function<void()>& before_start = {}) {
    auto one = build(config_on(1, auto_upgrade));
    r_ = build(config_on(2));
    auto two = build(config_on(3, auto_upgrade));
    ASSERT_TRUE(one && r_ && two);
    a_ = one->node_id < two->node_id ? one : two;
    b_ = a_ == one ? two : one;
    connect_pair(a_, r_);
    connect_pair(b_, r_);
    if (before_start) before_start();
    start(r_);
    start_arc(a_);
    start_arc(b_);
    auto r = run(via(a_, r_, b_));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(eventually([&] { return b_->sessions->peers.contains(a_->node_id); }));
  }
  void TearDown() override {
    for (auto& n : {a_, r_, b_}) {
      if (n) shutdown(n);
    }
  }

  PeerInfo a_sees_b() const { return *a_->sessions->peers.get(b_->node_id); }
  std::optional<UpgradeCacheEntry> entry() const { return a_->traversal->upgrade_cache.get(b_->node_id); }
  TraversalStatsSnapshot stats() const { return a_->traversal->traversal_stats->snapshot(); }
  base::SocketAddr addr_of(const std::shared_ptr<ZuraNode>& n) const { return n->socket->local_addr(); }

  std::shared_ptr<ZuraNode> a_, r_, b_;
};

TEST_F(UpgradeLoopTest, RelayedPairWithAWorkingDirectPathUpgradesOnceAndStaysDone) {
  bring_up(true, [&] {
    // What B's announcement would have told A: its public address.
    testing::plant_capability(*a_, b_->node_id, {"nat:open"}, addr_of(b_));
  });
  ASSERT_FALSE(a_sees_b().direct);
  const uint64_t relayed_session = a_sees_b().session->session_id();

  ASSERT_TRUE(eventually([&] { return entry() && entry()->done; }));
  const PeerInfo now = a_sees_b();
  EXPECT_TRUE(now.direct);
  EXPECT_EQ(now.addr, addr_of(b_));
  EXPECT_NE(now.session->session_id(), relayed_session);
  EXPECT_EQ(a_->sessions->addr_to_node.get(addr_of(b_)), b_->node_id);
  ASSERT_TRUE(eventually([&] {
    auto seen = b_->sessions->peers.get(a_->node_id);
    return seen && seen->session->session_id() == now.session->session_id();
  })) << "both ends share the new session";
  auto s = stats();
  EXPECT_EQ(s.upgrades_attempted, 1u);
  EXPECT_EQ(s.upgrades_succeeded, 1u);
  EXPECT_FALSE(entry()->in_flight);
  EXPECT_FALSE(b_->traversal->upgrade_cache.contains(a_->node_id)) << "the larger id never starts upgrades";

  // Back to a relayed path: a done peer is not attempted again...
  auto back = run(via(a_, r_, b_));
  ASSERT_TRUE(back);
  ASSERT_FALSE(a_sees_b().direct);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(stats().upgrades_attempted, 1u);
  // ...until the node's NAT class changes and every record is reset.
  reset_upgrade_records(a_->traversal->upgrade_cache);
  ASSERT_TRUE(eventually([&] { return stats().upgrades_succeeded == 2; }));
  EXPECT_TRUE(a_sees_b().direct);
}

TEST_F(UpgradeLoopTest, PairsThatNeedMoreThanAHandshakeAreDeferredWithoutSendingOne) {
  struct Case {
    NatClass own, peer;
    Duration above, at_most;
  };
  const Case cases[] = {
      {NatClass::Cone, NatClass::Cone, Duration::from_millis(22'500), Duration::from_secs(30)},
      {NatClass::Symmetric, NatClass::Symmetric, Duration::from_secs(225), Duration::from_secs(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.own));
    bring_up(true, [&] {
      a_->traversal->nat_class.store(static_cast<uint8_t>(c.own));
      testing::plant_capability(*a_, b_->node_id, {c.peer == NatClass::Cone ? "nat:cone" : "nat:symmetric"},
                                addr_of(b_));
    });
    const auto before = base::mono_now();
    ASSERT_TRUE(eventually([&] { return entry().has_value() && !entry()->in_flight; }));
    const auto wait = entry()->next_attempt - before;
    EXPECT_GT(wait, c.above.to_chrono());
    EXPECT_LE(wait, c.at_most.to_chrono() + std::chrono::seconds(1));
    EXPECT_EQ(stats().upgrades_attempted, 0u);
    EXPECT_FALSE(a_sees_b().direct);
    EXPECT_EQ(entry()->failures, 0u);
    TearDown();
    a_ = r_ = b_ = nullptr;
  }
}

TEST_F(UpgradeLoopTest, BusySessionsAndMissingAddressesWaitTheirTurn) {
  bring_up();  // B published no address
  ASSERT_TRUE(eventually([&] { return entry() && entry()->failures >= 1; })) << "no published address is a failure";
  EXPECT_EQ(stats().upgrades_attempted, 0u);
  const auto wait = entry()->next_attempt - base::mono_now();
  EXPECT_GT(wait, std::chrono::seconds(1)) << "backs off for seconds, not the loop period";

  // With an open stream the session is busy: re-examined after 1 s, and
  // counted each time, even once an address is known.
  testing::plant_capability(*a_, b_->node_id, {}, addr_of(b_));
  ASSERT_TRUE(a_->open_stream(b_->node_id, 77, StreamConfig{}));
  reset_upgrade_records(a_->traversal->upgrade_cache);
  ASSERT_TRUE(eventually([&] { return stats().upgrades_deferred_busy >= 2; }));
  EXPECT_EQ(stats().upgrades_attempted, 0u);
  EXPECT_FALSE(a_sees_b().direct);
}

TEST_F(UpgradeLoopTest, NoLoopNoRecords) {
  bring_up(false, [&] { testing::plant_capability(*a_, b_->node_id, {}, addr_of(b_)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(a_->traversal->upgrade_cache.size(), 0u);
  EXPECT_EQ(a_->lifecycle->upgrade_loops_running->load(), 0u);
  EXPECT_FALSE(a_sees_b().direct);
}

TEST_F(UpgradeLoopTest, AnUpgradeLosesToASessionChangeThatHappenedMeanwhile) {
  bring_up(false);
  const uint64_t stale = a_sees_b().session->session_id() ^ 1;
  auto r = run(cas(a_, b_, stale));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(*r) << "the handshake worked, the installation declined";
  EXPECT_FALSE(a_sees_b().direct);
  EXPECT_FALSE(a_->sessions->addr_to_node.contains(addr_of(b_)));
}

}  // namespace
}  // namespace zav::zura
