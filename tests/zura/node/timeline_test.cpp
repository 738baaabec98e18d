// Failure and recovery over three started nodes with short timers
// (heartbeat 100 ms, session time-out 300 ms): A on 127.0.0.1 holds direct
// sessions with B (127.0.0.2) and C (127.0.0.3). B is cut off at A by
// partitioning its address, which drops what B sends and stops what A
// sends, as a blackholing proxy would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/clock.h"
#include "node_fixture.h"
#include "zura/capability/proximity.h"
#include "zura/channel/channel_id.h"
#include "zura/channel/subscriber_roster.h"
#include "zura/node/channels.h"
#include "zura/node/lifecycle.h"
#include "zura/node/routing.h"
#include "zura/node/sessions.h"
#include "zura/node/subnets.h"
#include "zura/transport/failure_detector.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"
#include "zura/transport/zav_socket.h"
#include "test_util.h"

namespace zav::zura {
namespace {

using testing::eventually;
using testing::kBound;
using testing::loopback_config;
using testing::NodeTest;

using testing::join;

class TimelineTest : public NodeTest {
 protected:
  static ZuraNodeConfig config_on(uint8_t last) {
    auto c = testing::config_at(last);
    c.handshake_timeout = base::Duration::from_secs(2);
    c.heartbeat_interval = base::Duration::from_millis(100);
    c.session_timeout = base::Duration::from_millis(300);
    return c;
  }

  void SetUp() override {
    a_ = build(config_on(1));
    b_ = build(config_on(2));
    c_ = build(config_on(3));
    ASSERT_TRUE(a_ && b_ && c_);
    link(a_, b_);
    link(a_, c_);
    for (auto& n : {a_, b_, c_}) start(n);
  }
  void TearDown() override {
    for (auto& n : {a_, b_, c_}) {
      if (n) shutdown(n);
    }
  }

  void link(const std::shared_ptr<ZuraNode>& responder, const std::shared_ptr<ZuraNode>& initiator) {
    connect_pair(initiator, responder);
  }
  static base::SocketAddr addr_of(const std::shared_ptr<ZuraNode>& n) { return n->socket->local_addr(); }

  std::optional<NodeStatus> status_at_a(uint64_t id) const { return a_->routing->failure_detector->status(id); }
  uint64_t generation_at_a(uint64_t id) const { return a_->sessions->peer_failure_generations.current(id); }
  std::optional<base::MonoTime> last_event_pingwave_at_a() const {
    std::lock_guard lk(a_->routing->event_pingwave_state.mu);
    return a_->routing->event_pingwave_state.last_emission;
  }

  std::shared_ptr<ZuraNode> a_, b_, c_;
};

TEST_F(TimelineTest, APeerCutOffIsSuspectedThenFailedOnceThenRecoversAndIsFinallyCollected) {
  const uint64_t b = b_->node_id;
  const ChannelId channel(*ChannelName::create("timeline/news"));
  a_->channels->roster->add_with_mode(channel, b, std::nullopt);
  a_->subnets->peer_subnets.insert_or_assign(b, SubnetId(0x01000000));
  ASSERT_TRUE(eventually([&] { return status_at_a(b) == NodeStatus::Alive; }));
  // Sessions outlive three time-outs without losing their authenticated
  // routes: authentic heartbeats keep renewing them.
  const uint64_t ticks_at_start = a_->routing->proximity->stats().pingwaves_created;
  ASSERT_TRUE(eventually([&] { return a_->routing->proximity->stats().pingwaves_created >= ticks_at_start + 12; }));
  auto& table = *a_->routing->router->routing_table();
  ASSERT_TRUE(table.lookup_authenticated(b));
  EXPECT_EQ(table.lookup_authenticated(b)->second, addr_of(b_));
  EXPECT_TRUE(table.lookup_authenticated(c_->node_id));

  const uint64_t never_failed = generation_at_a(b);
  const uint64_t floods_before = a_->routing->withdrawal_seq->load();

  a_->sessions->partitioned_addrs.insert(addr_of(b_));

  // Suspected first, with nothing torn down.
  ASSERT_TRUE(eventually([&] { return status_at_a(b) != NodeStatus::Alive; }, std::chrono::seconds(5)));
  if (status_at_a(b) == NodeStatus::Suspected) {
    EXPECT_EQ(generation_at_a(b), never_failed) << "suspicion delivers no event";
    EXPECT_TRUE(a_->channels->roster->is_subscribed(b, channel));
  }

  // Failed: one event, the teardown, one withdrawal flood for B.
  ASSERT_TRUE(eventually([&] { return status_at_a(b) == NodeStatus::Failed; }, std::chrono::seconds(5)));
  ASSERT_TRUE(eventually([&] { return generation_at_a(b) != never_failed; }));
  const uint64_t first_failure = generation_at_a(b);
  EXPECT_FALSE(a_->channels->roster->is_subscribed(b, channel));
  EXPECT_FALSE(a_->subnets->peer_subnets.contains(b));
  ASSERT_TRUE(eventually([&] { return a_->routing->withdrawal_seq->load() == floods_before + 1; }));
  EXPECT_TRUE(a_->routing->withdrawal_floods.contains(WithdrawalFloodKey{b, std::nullopt}));
  EXPECT_TRUE(a_->sessions->peers.contains(b)) << "kept until silent for 30 time-outs";

  // More ticks while B stays failed bring no second event.
  const uint64_t ticks_before = a_->routing->proximity->stats().pingwaves_created;
  ASSERT_TRUE(eventually([&] { return a_->routing->proximity->stats().pingwaves_created >= ticks_before + 5; }));
  EXPECT_EQ(generation_at_a(b), first_failure);
  EXPECT_EQ(a_->routing->withdrawal_seq->load(), floods_before + 1);

  // Recovery: B's heartbeats are heard again, and A announces itself.
  const auto before_recovery = base::mono_now();
  a_->sessions->partitioned_addrs.remove(addr_of(b_));
  ASSERT_TRUE(eventually([&] { return status_at_a(b) == NodeStatus::Alive; }, std::chrono::seconds(5)));
  ASSERT_TRUE(eventually([&] {
    auto last = last_event_pingwave_at_a();
    return last && *last >= before_recovery;
  }));
  EXPECT_EQ(generation_at_a(b), first_failure) << "a recovery stamps no failure generation";

  // A second failure takes a strictly greater generation, and the dead
  // peer is collected once silent beyond 30 x 300 ms.
  a_->sessions->partitioned_addrs.insert(addr_of(b_));
  ASSERT_TRUE(eventually([&] { return generation_at_a(b) > first_failure; }, std::chrono::seconds(5)));
  EXPECT_TRUE(a_->sessions->peers.contains(b));
  ASSERT_TRUE(eventually([&] { return !a_->sessions->peers.contains(b); }, std::chrono::seconds(15)));
  // The collection drops the peer's entries one at a time, the detector's last.
  EXPECT_TRUE(eventually([&] { return !a_->sessions->addr_to_node.contains(addr_of(b_)); }, std::chrono::seconds(2)));
  EXPECT_TRUE(eventually([&] { return !a_->routing->failure_detector->status(b).has_value(); },
                         std::chrono::seconds(2)));
  EXPECT_TRUE(a_->sessions->peers.contains(c_->node_id)) << "a live peer is never collected";
  EXPECT_EQ(a_->routing->failure_detector->status(c_->node_id), NodeStatus::Alive);
}

// The system's clocks, with a wall clock an operator (or a time daemon) can
// step. It lives for the whole process: runtime threads may still read the
// process clock while a test's override is being lifted.
class SteppedWallClock final : public base::Clock {
 public:
  base::MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
  std::chrono::nanoseconds wall() const override {
    return base::Clock::system().wall() + std::chrono::nanoseconds(offset_ns_.load(std::memory_order_acquire));
  }
  void step(base::Duration d) { offset_ns_.fetch_add(static_cast<int64_t>(d.as_nanos_saturating())); }
  void reset() { offset_ns_.store(0); }

  static SteppedWallClock& shared() {
    static auto* clock = new SteppedWallClock;
    return *clock;
  }

 private:
  std::atomic<int64_t> offset_ns_{0};
};

class SteppedClockTimelineTest : public TimelineTest {
 protected:
  SteppedClockTimelineTest() { SteppedWallClock::shared().reset(); }
  base::ClockOverride use_clock_{SteppedWallClock::shared()};
};

TEST_F(SteppedClockTimelineTest, AWallClockStepForwardCollectsNoPeerThatFailedAMomentAgo) {
  const uint64_t b = b_->node_id;
  ASSERT_TRUE(eventually([&] { return status_at_a(b) == NodeStatus::Alive; }));
  a_->sessions->partitioned_addrs.insert(addr_of(b_));
  ASSERT_TRUE(eventually([&] { return status_at_a(b) == NodeStatus::Failed; }, std::chrono::seconds(5)));

  // Far beyond the 30 x 300 ms retention, on both sides of the cut.
  SteppedWallClock::shared().step(base::Duration::from_secs(60));
  const uint64_t ticks = a_->routing->proximity->stats().pingwaves_created;
  ASSERT_TRUE(eventually([&] { return a_->routing->proximity->stats().pingwaves_created >= ticks + 5; }));
  EXPECT_TRUE(a_->sessions->peers.contains(b));
  EXPECT_TRUE(b_->sessions->peers.contains(a_->node_id));

  a_->sessions->partitioned_addrs.remove(addr_of(b_));
  EXPECT_TRUE(eventually([&] { return status_at_a(b) == NodeStatus::Alive; }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace zav::zura
