#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "zura/transport/failure_detector.h"

namespace zav::zura {
namespace {

using base::Duration;

const base::SocketAddr A = base::SocketAddr::loopback_v4(2001);
const base::SocketAddr A2 = base::SocketAddr::loopback_v4(2002);

class FailureDetectorTest : public ::testing::Test {
 protected:
  base::ManualClock clock;
  base::ClockOverride use_clock{clock};
  std::shared_ptr<FailureDetector> fd = FailureDetector::with_config({});
  std::vector<PeerFailureEvent> failures, recoveries;

  void SetUp() override {
    fd->set_on_failure([this](const PeerFailureEvent& e) { failures.push_back(e); });
    fd->set_on_recovery([this](const PeerFailureEvent& e) { recoveries.push_back(e); });
  }
  void advance_s(uint64_t s) { clock.advance(Duration::from_secs(s)); }
};

TEST_F(FailureDetectorTest, SilenceCountsInWholeTimeouts) {
  fd->heartbeat_for_incarnation(7, A, 0);
  EXPECT_EQ(fd->status(7), NodeStatus::Alive);
  EXPECT_EQ(fd->epoch(7), 0u);
  EXPECT_FALSE(fd->status(8));
  EXPECT_FALSE(fd->epoch(8));

  struct Step {
    uint64_t at_s;
    NodeStatus status;
    uint32_t missed;
  };
  const Step steps[] = {
      {30, NodeStatus::Alive, 0},      // exactly one timeout: nothing
      {31, NodeStatus::Alive, 1},      // counted, status kept
      {60, NodeStatus::Suspected, 2},  // two
      {89, NodeStatus::Suspected, 2},
      {90, NodeStatus::Failed, 3},
      {200, NodeStatus::Failed, 6},
  };
  uint64_t now = 0;
  for (const Step& s : steps) {
    advance_s(s.at_s - now);
    now = s.at_s;
    fd->check();
    EXPECT_EQ(fd->status(7), s.status) << s.at_s;
    EXPECT_EQ(fd->node_state(7)->missed, s.missed) << s.at_s;
  }
  ASSERT_EQ(failures.size(), 1u) << "a Failed node fires once";
  EXPECT_EQ(failures[0], (PeerFailureEvent{A, 7, 0, 1, false}));
  EXPECT_EQ(fd->failed_nodes(), std::vector<uint64_t>{7});
  EXPECT_TRUE(recoveries.empty());
}

TEST_F(FailureDetectorTest, OneLongSilenceGoesStraightToFailed) {
  fd->heartbeat_for_incarnation(1, A, 0);
  advance_s(1000);
  fd->check();
  EXPECT_EQ(fd->status(1), NodeStatus::Failed);
  EXPECT_EQ(failures.size(), 1u);
}

TEST_F(FailureDetectorTest, RecoveryTakesANewEpochAndStalesTheFailure) {
  fd->heartbeat_for_incarnation(7, A, 5);
  fd->heartbeat_for_incarnation(7, A, 0);
  EXPECT_EQ(fd->node_state(7)->incarnation, 5u) << "incarnation 0 keeps the stored one";
  advance_s(90);
  fd->check();
  ASSERT_EQ(failures.size(), 1u);
  const uint64_t failed_epoch = failures[0].epoch;
  EXPECT_EQ(fd->epoch(7), failed_epoch);

  fd->heartbeat_for_incarnation(7, A2, 9);
  ASSERT_EQ(recoveries.size(), 1u);
  EXPECT_EQ(recoveries[0], (PeerFailureEvent{A2, 7, 9, failed_epoch + 1, true}));
  EXPECT_EQ(fd->status(7), NodeStatus::Alive);
  EXPECT_NE(fd->epoch(7), failed_epoch) << "the failure verdict no longer holds";
  EXPECT_EQ(fd->epoch(7), recoveries[0].epoch);

  advance_s(90);
  fd->check();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[1].addr, A2) << "the event carries the latest address";
  EXPECT_EQ(failures[1].incarnation, 9u);

  // Suspected returns to Alive silently.
  fd->heartbeat_for_incarnation(8, A, 1);
  advance_s(60);
  fd->check();
  EXPECT_EQ(fd->status(8), NodeStatus::Suspected);
  fd->heartbeat_for_incarnation(8, A, 1);
  EXPECT_EQ(fd->status(8), NodeStatus::Alive);
  EXPECT_EQ(recoveries.size(), 1u) << "a return from Suspected is no recovery";
}

TEST_F(FailureDetectorTest, EpochsAreUniqueAcrossNodes) {
  for (uint64_t n = 1; n <= 20; ++n) fd->heartbeat_for_incarnation(n, A, n);
  advance_s(90);
  fd->check();
  ASSERT_EQ(failures.size(), 20u);
  std::set<uint64_t> epochs;
  for (const auto& e : failures) epochs.insert(e.epoch);
  EXPECT_EQ(epochs.size(), 20u);
  fd->check();
  EXPECT_EQ(failures.size(), 20u);
}

// Callbacks run with no detector lock held: they may call back in.
TEST_F(FailureDetectorTest, CallbacksMayReenter) {
  auto d = FailureDetector::with_config({});
  int seen = 0;
  d->set_on_failure([&](const PeerFailureEvent& e) {
    EXPECT_EQ(d->status(e.node_id), NodeStatus::Failed);
    d->heartbeat_for_incarnation(e.node_id, e.addr, e.incarnation);
  });
  d->set_on_recovery([&](const PeerFailureEvent& e) {
    EXPECT_EQ(d->epoch(e.node_id), e.epoch);
    ++seen;
  });
  d->heartbeat_for_incarnation(3, A, 1);
  advance_s(100);
  d->check();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(d->status(3), NodeStatus::Alive);
}

TEST_F(FailureDetectorTest, HeartbeatsAndChecksRaceSafely) {
  auto d = FailureDetector::with_config({.timeout = Duration::from_millis(1)});
  std::mutex mu;
  std::vector<PeerFailureEvent> events;
  auto record = [&](const PeerFailureEvent& e) {
    std::lock_guard l(mu);
    events.push_back(e);
  };
  d->set_on_failure(record);
  d->set_on_recovery(record);
  std::atomic<bool> stop{false};
  std::thread checker([&] {
    while (!stop.load()) {
      clock.advance(Duration::from_millis(1));
      d->check();
    }
  });
  std::vector<std::thread> beaters;
  for (uint64_t t = 0; t < 3; ++t) {
    beaters.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) d->heartbeat_for_incarnation(t * 10 + i % 5, A, 1);
    });
  }
  for (auto& b : beaters) b.join();
  stop = true;
  checker.join();
  std::lock_guard l(mu);
  std::set<uint64_t> epochs;
  for (const auto& e : events) EXPECT_TRUE(epochs.insert(e.epoch).second) << e.epoch;
}

}  // namespace
}  // namespace zav::zura
