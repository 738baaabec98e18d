#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "pelox/replication_coordinator.h"
#include "pelox/replication_election.h"
#include "pelox/replication_router.h"
#include "pelox_test_util.h"

namespace zav::pelox {
namespace {

using Role = ReplicationRole;
using Reason = TransitionReason;

// Records the chain calls; fails the next withdraw when asked to.
class RecordingChainSink final : public zura::ChainTagSink {
 public:
  rt::Task<base::Result<void, bus::AdapterError>> announce_chain(uint64_t chain, uint64_t seq) override {
    std::lock_guard lk(mu);
    calls.push_back("announce " + std::to_string(chain) + " " + std::to_string(seq));
    co_return base::Result<void, bus::AdapterError>{};
  }
  rt::Task<base::Result<void, bus::AdapterError>> withdraw_chain(uint64_t chain) override {
    std::lock_guard lk(mu);
    calls.push_back("withdraw " + std::to_string(chain));
    if (fail_withdraw) co_return base::fail(bus::AdapterError::connection("mesh gone"));
    co_return base::Result<void, bus::AdapterError>{};
  }
  std::mutex mu;
  std::vector<std::string> calls;
  bool fail_withdraw = false;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> rt_ = testing::make_runtime(1);
  std::shared_ptr<RecordingChainSink> sink_ = std::make_shared<RecordingChainSink>();
  std::shared_ptr<ChannelCounters> counters_ = std::make_shared<ChannelCounters>();
  ReplicationCoordinator coord_{ReplicationConfig{}, "log", 42, sink_, counters_};
  std::vector<TransitionEventKind> events_;

  void SetUp() override {
    coord_.set_observer([this](const TransitionEvent& e) {
      EXPECT_EQ(e.chain_id, 42u);
      events_.push_back(e.kind);
    });
  }
  TransitionResult go(Role to, Reason why) { return testing::run(rt_, coord_.transition_to(to, why)); }
};

TEST_F(CoordinatorTest, TableRefusesWithoutSideEffects) {
  auto idle = go(Role::Idle, Reason::Shutdown);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->has_value());
  auto bad_reason = go(Role::Idle, Reason::LeaderStop);
  ASSERT_FALSE(bad_reason);
  EXPECT_EQ(bad_reason.error().kind, TransitionError::Kind::InvalidReason);
  auto not_allowed = go(Role::Leader, Reason::WonElection);
  ASSERT_FALSE(not_allowed);
  EXPECT_EQ(not_allowed.error().kind, TransitionError::Kind::NotAllowed);
  EXPECT_EQ(not_allowed.error().from, Role::Idle);
  EXPECT_EQ(not_allowed.error().to, Role::Leader);
  EXPECT_EQ(coord_.role(), Role::Idle);
  EXPECT_TRUE(sink_->calls.empty());
  EXPECT_TRUE(events_.empty());

  // Every (from, to, reason) the table allows, and nothing else.
  const Role roles[] = {Role::Leader, Role::Replica, Role::Candidate, Role::Idle};
  int allowed = 0;
  for (Role from : roles) {
    for (Role to : roles) {
      for (int r = 0; r <= 9; ++r) allowed += !check_transition(from, to, static_cast<Reason>(r));
    }
  }
  // Leader: StepDown, LeaderStop, LeaderUnderCapacity, Shutdown; Replica:
  // LeaderTimeout, ReplicaUnderCapacity, Shutdown; Candidate: WonElection,
  // LostElection, CandidateUnderCapacity, Shutdown; Idle: Start, Shutdown.
  EXPECT_EQ(allowed, 13);
}

TEST_F(CoordinatorTest, ALifeThroughTheRolesAnnouncesCountsAndReports) {
  coord_.raise_announced_seq(7);
  coord_.raise_announced_seq(3);  // never lowered
  ASSERT_TRUE(go(Role::Replica, Reason::Start));
  ASSERT_TRUE(go(Role::Candidate, Reason::LeaderTimeout));
  ASSERT_TRUE(go(Role::Replica, Reason::LostElection));
  ASSERT_TRUE(go(Role::Candidate, Reason::LeaderTimeout));
  coord_.raise_announced_seq(11);
  auto won = go(Role::Leader, Reason::WonElection);
  ASSERT_TRUE(won);
  EXPECT_EQ(**won, (RoleTransition{Role::Candidate, Role::Leader, Reason::WonElection}));
  ASSERT_TRUE(go(Role::Replica, Reason::StepDown));
  EXPECT_EQ(coord_.role(), Role::Replica);
  EXPECT_EQ(sink_->calls, (std::vector<std::string>{"announce 42 7", "announce 42 11"}));
  EXPECT_EQ(events_, (std::vector<TransitionEventKind>{TransitionEventKind::BecameReplica,
                                                       TransitionEventKind::BecameLeader,
                                                       TransitionEventKind::SteppedDown}));
  EXPECT_EQ(counters_->get(ReplicationCounter::LeaderChanges), 1u);
  EXPECT_EQ(counters_->get(ReplicationCounter::ElectionThrash), 2u);

  sink_->fail_withdraw = true;
  auto stop = go(Role::Idle, Reason::ReplicaUnderCapacity);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().kind, TransitionError::Kind::Sink);
  EXPECT_EQ(coord_.role(), Role::Idle);  // the role changed before the sink failed
  EXPECT_EQ(counters_->get(ReplicationCounter::AnnounceDivergence), 1u);
  EXPECT_EQ(events_.size(), 3u);
}

const base::MonoTime kT0 = base::MonoTime() + std::chrono::hours(1);

TEST(ReplicationTracker, LeaderBeliefFollowsTheLongerLogThenTheSmallerId) {
  HeartbeatTracker t(500);
  const uint8_t leader = 0, replica = 1;
  struct Step {
    uint64_t node;
    uint8_t role;
    uint64_t tail;
    uint64_t belief;
  };
  for (const auto& s : {Step{7, leader, 10, 7}, Step{5, leader, 10, 5}, Step{9, leader, 10, 5},
                        Step{9, leader, 11, 9}, Step{9, replica, 3, 9}, Step{5, replica, 50, 9}}) {
    t.record_heartbeat(s.node, s.role, s.tail, kT0);
    EXPECT_EQ(t.leader_belief(), s.belief) << s.node << " " << s.tail;
  }
  EXPECT_EQ(t.peer_state(9)->tail_seq, 3u);
  EXPECT_EQ(t.silence_timeout(), base::Duration::from_millis(1500));
  EXPECT_TRUE(t.is_alive(9, kT0 + std::chrono::milliseconds(1499)));
  EXPECT_FALSE(t.is_alive(9, kT0 + std::chrono::milliseconds(1500)));
  EXPECT_EQ(*t.peer_lag(9, kT0 - std::chrono::seconds(1)), base::Duration{});
  EXPECT_FALSE(t.peer_lag(1, kT0));
  EXPECT_EQ(HeartbeatTracker(~uint64_t{0}).silence_timeout(), base::Duration::from_millis(~uint64_t{0}));
}

TEST(ReplicationElection, LowestLatencyWinsOwnNodeCountsAsZero) {
  const uint64_t own = 20, a = 10, b = 30, c = 5;
  auto latency = [&](uint64_t id) -> std::optional<base::Duration> {
    if (id == a) return base::Duration::from_millis(3);
    return std::nullopt;
  };
  auto only = [](std::vector<uint64_t> alive) {
    return [alive](uint64_t id) { return std::find(alive.begin(), alive.end(), id) != alive.end(); };
  };
  const std::vector<uint64_t> peers = {own, a, b};
  EXPECT_EQ(elect(peers, own, latency, only({a})), own);
  const std::vector<uint64_t> others = {a, b, c};
  EXPECT_EQ(elect(others, own, latency, only({})), std::nullopt);
  // Without latency, peers sort by id after every peer with one.
  EXPECT_EQ(elect(others, own, latency, only({b, c})), c);
  EXPECT_EQ(elect(others, own, latency, only({a, b, c})), a);
  auto zero = [](uint64_t) { return std::optional<base::Duration>(base::Duration{}); };
  EXPECT_EQ(elect(std::vector<uint64_t>{own, c}, own, zero, only({c})), c);  // equal latency, smaller id
}

}  // namespace
}  // namespace zav::pelox

namespace zav::pelox {
namespace {

TEST(ReplicationRouter, HostilePayloadsAreDroppedAndCounted) {
  PeloxReplicationRouter router;
  const auto id = replication::ChannelId::from_name("log");
  auto hb = replication::encode(replication::ReplicationHeartbeat{id, 5, 0, 1});
  auto short_req = replication::encode(replication::SyncRequest{id, 1, 2, 3, 0});
  short_req.resize(54);
  auto resp = replication::encode(replication::SyncResponse{{}, id, 0, 0, 1});
  resp[59] = 0x40;  // claims 1,000,000 entries it does not carry
  resp[60] = 0x42;
  resp[61] = 0x0F;
  const std::vector<std::vector<uint8_t>> hostile = {{}, {0x00, 0x0E}, {0x00, 0x0E, 0x24}, short_req, resp};
  for (const auto& p : hostile) router.try_route(7, p);
  EXPECT_EQ(router.dropped(), hostile.size());
  router.try_route(0, hb);  // unknown sender
  router.try_route(7, hb);  // no runtime for the channel
  EXPECT_EQ(router.dropped(), hostile.size() + 2);
  EXPECT_TRUE(router.route(id, Inbound{7, replication::ReplicationHeartbeat{id, 5, 0, 1}}).has_value());
}

}  // namespace
}  // namespace zav::pelox
