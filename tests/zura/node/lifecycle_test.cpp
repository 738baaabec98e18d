#include <gtest/gtest.h>

#include <thread>

#include "node_fixture.h"
#include "rt/notify.h"
#include "zura/node/announcements.h"
#include "zura/node/folds.h"
#include "zura/node/lifecycle.h"
#include "zura/node/org.h"
#include "zura/node/routing.h"
#include "zura/node/sensing.h"
#include "zura/node/sessions.h"
#include "zura/node/streams.h"
#include "zura/transport/router.h"
#include "zura/transport/session.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {
namespace {

using testing::eventually;
using testing::loopback_config;
using testing::NodeTest;

size_t task_count(const ZuraNode& n) {
  std::lock_guard lk(n.lifecycle->task_handles_mu);
  return n.lifecycle->task_handles.size();
}

bool supervisor_present(const ZuraNode& n) {
  std::lock_guard lk(n.lifecycle->org_routing_supervisor_mu);
  return n.lifecycle->org_routing_supervisor_handle.has_value();
}

// Receive, heartbeat, grant drainer, retransmit, router, capability GC,
// exact expiry, re-announce, announce-on-change, fold-generation GC and
// token sweep; the sensing emitter makes twelve.
constexpr size_t kTasksWithoutEmitter = 11;

// Every configuration puts the loops into a different kind of wait: socket
// receive, plain sleeps, a stored-permit notify raced with a 1 ms timer,
// watch channels, burst intervals and, for switched-off loops, the stop
// notification alone. Shutdown must end every one of them.
TEST_F(NodeTest, ShutdownEndsTasksInEveryKindOfWait) {
  struct Case {
    const char* what;
    std::function<void(ZuraNodeConfig&)> change;
    size_t tasks;
  };
  const std::vector<Case> cases = {
      {"defaults", [](ZuraNodeConfig&) {}, kTasksWithoutEmitter},
      {"sensing emitter",
       [](ZuraNodeConfig& c) {
         c.sensing_enabled = true;
         c.sensing_incarnation = 1;
       },
       kTasksWithoutEmitter + 1},
      {"loops switched off",
       [](ZuraNodeConfig& c) {
         c.capability_reannounce_interval = base::Duration::never();
         c.capability_change_debounce = base::Duration::never();
         c.token_sweep_interval = base::Duration::never();
       },
       kTasksWithoutEmitter},
      {"fast timers",
       [](ZuraNodeConfig& c) {
         c.heartbeat_interval = base::Duration::from_millis(1);
         c.capability_gc_interval = base::Duration::from_millis(1);
         c.token_sweep_interval = base::Duration::from_millis(1);
         c.capability_reannounce_interval = base::Duration::from_millis(1);
         c.capability_change_debounce = base::Duration::zero();
       },
       kTasksWithoutEmitter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = loopback_config();
    c.change(cfg);
    auto node = build(cfg);
    ASSERT_TRUE(node);
    start_arc(node);
    EXPECT_EQ(task_count(*node), c.tasks);
    EXPECT_TRUE(supervisor_present(*node));
    EXPECT_TRUE(node->routing->router->running()->load());

    // Give every loop time to reach its wait, and feed the inputs some of
    // them wait on, so they are woken, work and wait again.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    node->announcements->change_signal->bump();
    node->streams->stream_wakeup->notify_one();
    node->sensing->sensing_wakeup->notify_one();
    node->org->scoped_mutations->publish(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::weak_ptr<ZavSocket> socket = node->socket;
    shutdown(node);
    EXPECT_EQ(task_count(*node), 0u);
    EXPECT_FALSE(supervisor_present(*node));
    EXPECT_FALSE(node->routing->router->running()->load());
    EXPECT_TRUE(node->lifecycle->started.load());  // a stopped node stays started

    // Every task that held the socket has finished: the node's is the last
    // reference.
    auto lifecycle = node->lifecycle;
    node.reset();
    EXPECT_TRUE(socket.expired());
    EXPECT_TRUE(eventually([&] { return lifecycle->upgrade_loops_running->load() == 0; }));
  }
}

// A stop raised while start is still spawning, or while loops are between
// their flag check and their wait, must still end them.
TEST_F(NodeTest, ShutdownRightAfterStartNeverHangs) {
  for (int i = 0; i < 20; ++i) {
    auto node = build();
    ASSERT_TRUE(node);
    start_arc(node);
    shutdown(node);
    EXPECT_EQ(task_count(*node), 0u);
  }
}

TEST_F(NodeTest, ShutdownOfANeverStartedNodeAndASecondShutdownComplete) {
  auto idle = build();
  ASSERT_TRUE(idle);
  shutdown(idle);
  shutdown(idle);
  EXPECT_TRUE(idle->lifecycle->shutdown.is_set());

  auto node = build();
  ASSERT_TRUE(node);
  start(node);
  shutdown(node);
  shutdown(node);  // empty list and slot: waits for nothing
  EXPECT_EQ(task_count(*node), 0u);
}

TEST_F(NodeTest, ShutdownMarksEverySessionInactive) {
  auto node = build();
  ASSERT_TRUE(node);
  SessionKeys keys{};
  keys.session_id = 77;
  auto session = ZavSession::create(keys, base::SocketAddr::loopback_v4(4100), 4, false);
  node->sessions->peers.insert(5, PeerInfo{.addr = session->peer_addr(), .session = session, .node_id = 5});
  start(node);
  EXPECT_TRUE(session->active.load());
  shutdown(node);
  EXPECT_FALSE(session->active.load());
  EXPECT_TRUE(node->sessions->peers.contains(5));  // sessions stay in the table
}

TEST_F(NodeTest, SecondStartAndStartAfterShutdownSpawnNothing) {
  auto node = build();
  ASSERT_TRUE(node);
  start(node);
  EXPECT_EQ(task_count(*node), kTasksWithoutEmitter);
  start(node);
  EXPECT_EQ(task_count(*node), kTasksWithoutEmitter);
  shutdown(node);
  start(node);
  EXPECT_EQ(task_count(*node), 0u);
  EXPECT_FALSE(supervisor_present(*node));
}

TEST_F(NodeTest, StartBacksOutWhileAnAcceptIsInProgress) {
  auto node = build();
  ASSERT_TRUE(node);
  node->lifecycle->pending_accepts.store(1);
  start(node);
  EXPECT_FALSE(node->lifecycle->started.load());
  EXPECT_EQ(task_count(*node), 0u);
  EXPECT_FALSE(node->routing->router->running()->load());

  node->lifecycle->pending_accepts.store(0);
  start(node);
  EXPECT_TRUE(node->lifecycle->started.load());
  EXPECT_EQ(task_count(*node), kTasksWithoutEmitter);
  shutdown(node);
}

TEST_F(NodeTest, StartAfterTheStopFlagSkipsTheSupervisor) {
  auto node = build();
  ASSERT_TRUE(node);
  shutdown(node);  // never started: sets the flag only
  start(node);
  EXPECT_FALSE(supervisor_present(*node));
  EXPECT_EQ(task_count(*node), kTasksWithoutEmitter);
  shutdown(node);  // the tasks found the flag set and ended
  EXPECT_EQ(task_count(*node), 0u);
}

TEST_F(NodeTest, StartArcThreeTimesRunsOneUpgradeLoop) {
  auto node = build();
  ASSERT_TRUE(node);
  auto running = node->lifecycle->upgrade_loops_running;
  start_arc(node);
  start_arc(node);
  start_arc(node);
  EXPECT_EQ(task_count(*node), kTasksWithoutEmitter);
  ASSERT_TRUE(eventually([&] { return running->load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(running->load(), 1u);

  const auto* self = node->lifecycle->self_weak->get();
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->lock(), node);

  // Shutdown does not wait for the upgrade loop, but the loop ends on the
  // same signal.
  shutdown(node);
  EXPECT_TRUE(eventually([&] { return running->load() == 0; }));
}

TEST_F(NodeTest, UpgradeLoopEndsAtOnceWithoutAutomaticUpgrade) {
  auto cfg = loopback_config();
  cfg.auto_direct_upgrade = false;
  auto node = build(cfg);
  ASSERT_TRUE(node);
  auto running = node->lifecycle->upgrade_loops_running;
  start_arc(node);
  EXPECT_TRUE(node->lifecycle->started.load());
  EXPECT_TRUE(eventually([&] { return running->load() == 0; }));
  shutdown(node);
}

TEST_F(NodeTest, DroppingARunningNodeWithoutShutdownEndsEverything) {
  auto node = build();
  ASSERT_TRUE(node);
  start_arc(node);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  std::weak_ptr<ZavSocket> socket = node->socket;
  std::weak_ptr<ZavSocket> router_socket = node->routing->router->socket();
  std::weak_ptr<NodeFolds> folds = node->folds;
  auto lifecycle = node->lifecycle;
  auto signal = lifecycle->shutdown;
  node.reset();  // waits for nothing

  EXPECT_TRUE(signal.is_set());
  EXPECT_TRUE(eventually([&] {
    return socket.expired() && router_socket.expired() && folds.expired() &&
           lifecycle->upgrade_loops_running->load() == 0;
  }));
}

TEST_F(NodeTest, DroppingANeverStartedNodeReleasesTheFolds) {
  auto node = build();
  ASSERT_TRUE(node);
  std::weak_ptr<NodeFolds> folds = node->folds;
  std::weak_ptr<ZavSocket> socket = node->socket;
  node.reset();
  EXPECT_TRUE(folds.expired());
  EXPECT_TRUE(socket.expired());
}

TEST_F(NodeTest, CapabilityCollectionPrunesOldSeenAnnouncements) {
  SeenAnnouncements seen;
  const auto now = base::mono_now();
  const auto max_age = base::Duration::from_secs(600);
  seen.insert({1, 1, true}, now - std::chrono::seconds(600));   // exactly the age: goes
  seen.insert({1, 2, true}, now - std::chrono::seconds(599));   // stays
  seen.insert({2, 1, false}, now + std::chrono::seconds(5));    // future: age 0, stays
  seen.insert({3, 1, false}, now - std::chrono::hours(1));      // goes
  EXPECT_EQ(prune_seen_announcements(seen, now, max_age), 2u);
  EXPECT_FALSE(seen.contains(SeenAnnouncementKey{1, 1, true}));
  EXPECT_TRUE(seen.contains(SeenAnnouncementKey{1, 2, true}));
  EXPECT_TRUE(seen.contains(SeenAnnouncementKey{2, 1, false}));
  EXPECT_FALSE(seen.contains(SeenAnnouncementKey{3, 1, false}));
}

TEST_F(NodeTest, RunningCollectionLoopPrunesTheNodesTable) {
  auto cfg = loopback_config();
  cfg.capability_gc_interval = base::Duration::from_millis(5);
  auto node = build(cfg);
  ASSERT_TRUE(node);
  auto seen = node->announcements->seen_announcements;
  seen->insert({9, 1, true}, base::mono_now() - std::chrono::minutes(11));
  seen->insert({9, 2, true}, base::mono_now());
  start(node);
  EXPECT_TRUE(eventually([&] { return !seen->contains(SeenAnnouncementKey{9, 1, true}); }));
  EXPECT_TRUE(seen->contains(SeenAnnouncementKey{9, 2, true}));
  shutdown(node);
}

}  // namespace
}  // namespace zav::zura
