// What a peer's failure tears down and what its recovery restores, and the
// bound of the failure-generation record.
#include <gtest/gtest.h>

#include "inbound_fixture.h"
#include "zura/capability/proximity.h"
#include "zura/channel/channel_id.h"
#include "zura/channel/subscriber_roster.h"
#include "zura/node/channels.h"
#include "zura/node/housekeeping.h"
#include "zura/node/inbound/wire.h"
#include "zura/node/routing.h"
#include "zura/node/rpc_tables.h"
#include "zura/node/sensing.h"
#include "zura/node/subnets.h"
#include "zura/node/traversal.h"
#include "zura/transport/failure_detector.h"

namespace zav::zura::testing {
namespace {

class PeerFailureTest : public InboundTest {
 protected:
  PeerFailureInputs inputs(bool withdrawals = true) {
    PeerFailureInputs in;
    in.socket = node->socket;
    in.sessions = node->sessions;
    in.routing = node->routing;
    in.channels = node->channels;
    in.folds = node->folds;
    in.rpc = node->rpc;
    in.org = node->org;
    in.sensing = node->sensing;
    in.subnets = node->subnets;
    in.traversal = node->traversal;
    in.node_id = node->node_id;
    in.route_withdrawal_enabled = withdrawals;
    in.event_pingwave_min_spacing = base::Duration::zero();
    return in;
  }
  static rt::Task<void> fail_task(PeerFailureInputs in, PeerFailureEvent e, bool recovered) {
    if (recovered) {
      handle_peer_recovery(in, e);
    } else {
      handle_peer_failure(in, e);
    }
    co_return;
  }
  void fail(uint64_t id, bool withdrawals = true) {
    zav::testing::run_within(rt_, kBound, fail_task(inputs(withdrawals), PeerFailureEvent{{}, id, kSessionId, 7, false}, false));
  }
  void recover(uint64_t id) {
    zav::testing::run_within(rt_, kBound, fail_task(inputs(), PeerFailureEvent{{}, id, kSessionId, 8, true}, true));
  }
};

TEST_F(PeerFailureTest, FailureClearsThePeersStateAndFloodsItsWithdrawal) {
  auto other = socket_on(base::SocketAddr::loopback_v4(0));
  ASSERT_TRUE(other);
  install_peer(0x0A, other->local_addr(), 0x1A, 1);
  const ChannelId channel(*ChannelName::create("news/a"));
  node->channels->roster->add_with_mode(channel, kPeerId, std::nullopt);
  node->subnets->peer_subnets.insert_or_assign(kPeerId, SubnetId(0x01000000));
  node->traversal->upgrade_cache.insert_or_assign(kPeerId, UpgradeCacheEntry{});
  node->channels->retained_chains.insert_or_assign({kPeerId, 1}, RetainedChain{});
  node->channels->retained_chains.insert_or_assign({0x0A, 1}, RetainedChain{});
  node->rpc->reply_subscriptions.insert_or_assign(ReplySubscriptionKey{kPeerId, 2}, ReplySubscription{});
  (void)node->rpc->corrective_announce_claims.insert(kPeerId);
  auto& g = *node->routing->proximity;
  const auto self = inbound::key_of_node_id(node->node_id), failed = inbound::key_of_node_id(kPeerId);
  g.insert_or_update_edge(self, failed, 0);
  const uint64_t before = node->sessions->peer_failure_generations.current(kPeerId);

  fail(kPeerId);

  EXPECT_FALSE(node->channels->roster->is_subscribed(kPeerId, channel));
  EXPECT_FALSE(node->subnets->peer_subnets.contains(kPeerId));
  EXPECT_FALSE(node->traversal->upgrade_cache.contains(kPeerId));
  EXPECT_FALSE(node->channels->retained_chains.contains(std::pair<uint64_t, uint64_t>{kPeerId, 1}));
  EXPECT_TRUE(node->channels->retained_chains.contains(std::pair<uint64_t, uint64_t>{0x0A, 1}));
  EXPECT_FALSE(node->rpc->reply_subscriptions.contains(ReplySubscriptionKey{kPeerId, 2}));
  EXPECT_FALSE(node->rpc->corrective_announce_claims.contains(kPeerId));
  EXPECT_FALSE(g.get_edge(self, failed));
  EXPECT_GT(node->sessions->peer_failure_generations.current(kPeerId), before);
  EXPECT_TRUE(node->sessions->peers.contains(kPeerId)) << "the session goes only when collected";

  auto flood = receive(other);
  ASSERT_TRUE(flood) << "the withdrawal of the failed peer";
  EXPECT_FALSE(receive(peer_socket, base::Duration::from_millis(100))) << "not to the failed peer";
}

TEST_F(PeerFailureTest, WithFloodingOffNothingIsSent) {
  auto other = socket_on(base::SocketAddr::loopback_v4(0));
  ASSERT_TRUE(other);
  install_peer(0x0A, other->local_addr(), 0x1A, 1);
  fail(kPeerId, false);
  EXPECT_FALSE(receive(other, base::Duration::from_millis(300)));
}

TEST_F(PeerFailureTest, SuccessiveFailuresTakeRisingGenerations) {
  fail(kPeerId);
  const uint64_t first = node->sessions->peer_failure_generations.current(kPeerId);
  fail(kPeerId);
  EXPECT_GT(node->sessions->peer_failure_generations.current(kPeerId), first);
}

TEST_F(PeerFailureTest, RecoveryFloodsAnEventPingwaveAndLeavesSensingAlone) {
  const auto version = *node->sensing->sensing_changes.borrow();
  recover(kPeerId);
  auto got = receive(peer_socket);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.size(), inbound::kPingwaveSize);
  EXPECT_EQ(*node->sensing->sensing_changes.borrow(), version);
}

TEST(PeerFailureGenerationsTest, TheRecordIsClearedAtItsBoundAndTheFloorRises) {
  PeerFailureGenerations gens;
  for (uint64_t id = 1; id < PeerFailureGenerations::kMaxEntries; ++id) (void)gens.stamp(id);
  EXPECT_EQ(gens.size(), PeerFailureGenerations::kMaxEntries - 1);
  const uint64_t old_of_1 = gens.current(1);
  (void)gens.stamp(PeerFailureGenerations::kMaxEntries);  // the 4096th
  EXPECT_EQ(gens.size(), PeerFailureGenerations::kMaxEntries);
  EXPECT_EQ(gens.floor(), 0u);

  const uint64_t g = gens.stamp(99'999);
  EXPECT_EQ(gens.size(), 1u);
  EXPECT_GT(gens.floor(), old_of_1);
  EXPECT_LT(gens.floor(), g);
  EXPECT_EQ(gens.current(1), gens.floor()) << "an exchange spanning the clearing sees a change";
  EXPECT_NE(gens.current(1), old_of_1);
}

}  // namespace
}  // namespace zav::zura::testing
