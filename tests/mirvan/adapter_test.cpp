// The adapter core over real logs: opens and their initial catch-up, the
// watermarks, skipped events, close, the change channel, lag catch-up, and
// the fold task that outlives its handles. The task model serves as the
// vehicle; events that no command writes are appended by hand.
#include <gtest/gtest.h>

#include "mirvan/tasks/fold.h"
#include "mirvan/workflow/fold.h"
#include "mirvan_test_util.h"

namespace zav::mirvan {
namespace {

using namespace testing;

std::vector<uint8_t> create_event(uint64_t origin, uint64_t header_seq, uint64_t id, std::string title = "t") {
  return make_event(tasks_code::kCreate, origin, header_seq, [&](base::compact::Writer& w) {
    w.u64(id);
    w.str(title);
    w.u64(100 + id);
  });
}

size_t task_count(const TasksAdapter& t) { return t.query().execute().size(); }

class AdapterTest : public MirvanTest {};

TEST_F(AdapterTest, FreshOpenOverAnEmptyLog) {
  auto t = open_tasks(7);
  const auto& a = t.adapter();
  EXPECT_EQ(a.applied_through(), std::nullopt);
  EXPECT_EQ(a.last_processed(), std::nullopt);
  EXPECT_EQ(a.next_origin_seq(), 0u);
  EXPECT_TRUE(a.is_running());
  EXPECT_EQ(seq_of(t.create(1, "a", 5)), 0u);
  fold_through(a, 0);
  EXPECT_EQ(a.applied_through(), 0u);
  EXPECT_EQ(a.next_origin_seq(), 1u);
}

TEST_F(AdapterTest, OpenFoldsTheWholeLogAndContinuesItsOwnNumbering) {
  auto f = raw_file(kTasksChannel);
  uint64_t id = 0;
  for (uint64_t s = 0; s < 5; ++s) ASSERT_TRUE(f.append(create_event(0xA, s, id++)));
  for (uint64_t s = 40; s < 43; ++s) ASSERT_TRUE(f.append(create_event(0xB, s, id++)));
  auto t = open_tasks(0xA);
  // The open returned after all eight: no wait needed.
  EXPECT_EQ(t.adapter().applied_through(), 7u);
  EXPECT_EQ(task_count(t), 8u);
  EXPECT_EQ(t.adapter().next_origin_seq(), 5u);  // the other origin never moves it
}

TEST_F(AdapterTest, UndecodableEventsAreSkippedCountedAndPassed) {
  // Ten events, the sixth with a bad checksum: the state takes the other
  // nine, and the watermark passes the bad one.
  auto t = open_tasks(1);
  auto changes = t.adapter().changes();
  const auto& f = t.adapter().file();
  for (uint64_t s = 0; s < 10; ++s) {
    auto e = create_event(1, s, s);
    if (s == 5) e[23] ^= 0xFF;
    ASSERT_TRUE(f.append(e));
  }
  fold_through(t.adapter(), 9);
  EXPECT_EQ(t.adapter().applied_through(), 9u);
  EXPECT_EQ(t.adapter().last_processed(), 9u);
  EXPECT_EQ(t.adapter().skipped_events(), 1u);
  EXPECT_EQ(task_count(t), 9u);
  EXPECT_TRUE(t.query().ids({5}).execute().empty());
  std::vector<uint64_t> announced;
  for (;;) {
    auto n = changes.try_next();
    if (!n) break;
    announced.push_back(*n);
  }
  EXPECT_EQ(announced, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The bad event's own origin number still counts.
  EXPECT_EQ(t.adapter().next_origin_seq(), 10u);
}

TEST_F(AdapterTest, UnknownCodesAndShortPayloadsStillAdvance) {
  auto f = raw_file(kTasksChannel);
  ASSERT_TRUE(f.append(make_event(9, 1, 0)));            // unknown code: applied as a no-op
  ASSERT_TRUE(f.append(std::vector<uint8_t>{1, 2, 3}));  // any writer's garbage
  ASSERT_TRUE(f.append(make_event(tasks_code::kCreate, 1, 1)));  // code 1, no body
  ASSERT_TRUE(f.append(create_event(1, 2, 4)));
  auto t = open_tasks(1);
  EXPECT_EQ(t.adapter().applied_through(), 3u);
  EXPECT_EQ(t.adapter().skipped_events(), 2u);
  EXPECT_EQ(task_count(t), 1u);
}

// The bricked channel: one bad event used to freeze the watermark, so every
// later open waited for an event it would never pass. Reopened from disk
// under a bounded wait, the open now returns with the good events folded.
TEST_F(AdapterTest, ABadEventOnDiskNoLongerBricksOpens) {
  {
    auto f = raw_file(kTasksChannel, disk());
    for (uint64_t s = 0; s < 10; ++s) {
      auto e = create_event(1, s, s);
      if (s == 5) e.resize(10);
      ASSERT_TRUE(f.append(e));
    }
    ASSERT_TRUE(run(f.sync()));
  }
  pelox_ = fresh_pelox();
  auto opened = rt::block_on(rt_, rt::timeout(base::Duration::from_secs(5),
                                              TasksAdapter::open_with_config(pelox_, 1, disk())));
  ASSERT_TRUE(opened && *opened) << "the open hung";
  ASSERT_TRUE(**opened) << (*opened)->error().to_string();
  const TasksAdapter& t = ***opened;
  EXPECT_EQ(t.adapter().applied_through(), 9u);
  EXPECT_EQ(task_count(t), 9u);
  // Waits past the bad event end too.
  EXPECT_TRUE(run(t.wait_for_token({1, 9}, base::Duration::from_secs(5))));
}

// A retention gap (the log no longer holds what follows the start) cannot
// be folded: the open fails instead of waiting for ever.
TEST_F(AdapterTest, ARetentionGapFailsTheOpen) {
  auto f = raw_file(kTasksChannel);
  for (uint64_t s = 0; s < 5; ++s) ASSERT_TRUE(f.append(create_event(1, s, s)));
  ASSERT_TRUE(f.skip_to(10));
  for (uint64_t s = 10; s < 15; ++s) ASSERT_TRUE(f.append(create_event(1, s, s)));
  auto r = rt::block_on(rt_, rt::timeout(base::Duration::from_secs(5),
                                         TasksAdapter::open_with_config(pelox_, 1, memory())));
  ASSERT_TRUE(r && *r) << "the open hung";
  ASSERT_FALSE(**r);
  EXPECT_EQ((*r)->error().kind, MirvanAdapterErrorKind::FoldStoppedBefore);
  EXPECT_EQ((*r)->error().to_string(), "fold stopped before seq 14; folded through None");
  // An empty log whose start moved past 0 is no different.
  auto w = raw_file(kWorkflowChannel);
  ASSERT_TRUE(w.skip_to(42));
  auto wr = run(WorkflowAdapter::open_with_config(pelox_, 1, memory()));
  ASSERT_FALSE(wr);
  EXPECT_EQ(wr.error().to_string(), "fold stopped before seq 41; folded through None");
}

TEST_F(AdapterTest, AGapInTheLiveTailStopsTheFold) {
  auto t = open_tasks(1);
  for (uint64_t i = 0; i < 5; ++i) (void)seq_of(t.create(i, "a", i));
  fold_through(t.adapter(), 4);
  ASSERT_TRUE(t.adapter().file().skip_to(10));
  ASSERT_EQ(seq_of(t.create(10, "b", 1)), 10u);
  auto r = run(t.wait_for_seq(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().applied_through, 4u);
  EXPECT_FALSE(t.adapter().is_running());
  EXPECT_EQ(task_count(t), 5u);
}

TEST_F(AdapterTest, CloseIsIdempotentAndEndsTheFoldTask) {
  auto t = open_tasks(1);
  (void)seq_of(t.create(1, "a", 1));
  fold_through(t.adapter(), 0);
  t.close();
  t.close();
  EXPECT_TRUE(t.adapter().is_closed());
  EXPECT_TRUE(eventually([&] { return !t.adapter().is_running(); }));
  auto r = t.create(2, "b", 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MirvanAdapterError::closed());
  // Reads and snapshots go on over the last folded state.
  EXPECT_EQ(task_count(t), 1u);
  EXPECT_EQ(t.snapshot().last_seq, 0u);
  // What others append is no longer folded here.
  auto other = open_tasks(2);
  (void)seq_of(other.create(3, "c", 3));
  fold_through(other.adapter(), 1);
  EXPECT_EQ(task_count(t), 1u);
  EXPECT_EQ(task_count(other), 2u);
}

TEST_F(AdapterTest, OpenFromSnapshotResumesAfterItsLastSeq) {
  auto t = open_tasks(1);
  for (uint64_t i = 0; i < 10; ++i) (void)seq_of(t.create(i, "old", i));
  fold_through(t.adapter(), 9);
  const ModelSnapshot snap = t.snapshot();
  ASSERT_EQ(snap.last_seq, 9u);
  for (uint64_t i = 10; i < 15; ++i) (void)seq_of(t.create(i, "new", i));
  t.close();
  auto resumed = must(run(TasksAdapter::open_from_snapshot_with_config(pelox_, 1, snap.state_bytes, snap.last_seq,
                                                                       memory())));
  EXPECT_EQ(resumed.adapter().start(), 10u);
  EXPECT_EQ(resumed.adapter().applied_through(), 14u);
  EXPECT_EQ(task_count(resumed), 15u);
  EXPECT_EQ(resumed.adapter().next_origin_seq(), 15u);
  // Events up to last_seq count as applied and are not replayed: over an
  // empty snapshot state only 10 to 14 appear.
  auto empty = must(run(TasksAdapter::open_from_snapshot_with_config(pelox_, 1, hex_bytes("00 01 00"), 9u, memory())));
  EXPECT_EQ(task_count(empty), 5u);
  EXPECT_TRUE(empty.query().ids({3}).execute().empty());
  // Absent last_seq: the whole log on top of the snapshot's state.
  auto whole = must(run(TasksAdapter::open_from_snapshot_with_config(pelox_, 1, snap.state_bytes, std::nullopt,
                                                                     memory())));
  EXPECT_EQ(whole.adapter().start(), 0u);
  EXPECT_EQ(task_count(whole), 15u);
  // u64::MAX cannot be resumed; nothing is opened.
  auto refused = run(TasksAdapter::open_from_snapshot_with_config(pelox_, 1, snap.state_bytes, ~uint64_t{0},
                                                                  memory()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, MirvanAdapterErrorKind::Pelox);
  EXPECT_EQ(refused.error().to_string(), "pelox: encode failed: snapshot last_seq at u64::MAX; cannot resume");
}

// A snapshot restored over a log that ends before its last_seq (a new
// in-memory log in a new process): folding starts at the log's end, so new
// writes land in the state instead of being passed over.
TEST_F(AdapterTest, ASnapshotAheadOfTheLogFoldsNewWrites) {
  auto t = open_tasks(1);
  for (uint64_t i = 0; i < 10; ++i) (void)seq_of(t.create(i, "old", i));
  fold_through(t.adapter(), 9);
  const ModelSnapshot snap = t.snapshot();
  t.close();
  pelox_ = fresh_pelox();
  auto f = raw_file(kTasksChannel);
  ASSERT_TRUE(f.append(create_event(2, 0, 100)));
  ASSERT_TRUE(f.append(create_event(2, 1, 101)));
  auto resumed = must(run(TasksAdapter::open_from_snapshot_with_config(pelox_, 1, snap.state_bytes, snap.last_seq,
                                                                       memory())));
  EXPECT_EQ(resumed.adapter().start(), 2u);
  EXPECT_EQ(resumed.adapter().next_origin_seq(), 10u);
  const uint64_t seq = seq_of(resumed.create(10, "new", 10));
  EXPECT_EQ(seq, 2u);
  fold_through(resumed.adapter(), seq);
  // The snapshot's ten and the new one; what the log held before is not
  // part of this history.
  EXPECT_EQ(task_count(resumed), 11u);
  EXPECT_EQ(resumed.snapshot().last_seq, 2u);
}

TEST_F(AdapterTest, ASlowChangeSubscriberKeepsOnlyTheLastSixtyFour) {
  auto t = open_tasks(1);
  auto changes = t.adapter().changes();
  for (uint64_t i = 0; i < 100; ++i) (void)seq_of(t.create(i, "a", i));
  fold_through(t.adapter(), 99);
  std::vector<uint64_t> got;
  for (;;) {
    auto n = changes.try_next();
    if (!n) {
      EXPECT_EQ(n.error(), rt::RecvErrorKind::empty);
      break;
    }
    got.push_back(*n);
  }
  ASSERT_LE(got.size(), 64u);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), 99u);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], got[i - 1] + 1);
}

TEST_F(AdapterTest, LagCatchUpFoldsBacklogsLargerThanTheTailBuffer) {
  // Before the open: the backlog does not fit a tail of four.
  auto f = raw_file(kTasksChannel, memory(4));
  for (uint64_t s = 0; s < 300; ++s) ASSERT_TRUE(f.append(create_event(2, s, s)));
  auto t = open_tasks(1, memory(4));
  EXPECT_EQ(task_count(t), 300u);
  // While folding: appends from another thread outrun the tail.
  std::thread writer([&] {
    for (uint64_t s = 300; s < 3000; ++s) ASSERT_TRUE(f.append(create_event(2, s, s)));
  });
  writer.join();
  fold_through(t.adapter(), 2999);
  EXPECT_EQ(task_count(t), 3000u);
  EXPECT_TRUE(t.adapter().is_running());
}

TEST_F(AdapterTest, TheFoldTaskEndsWithItsLastUser) {
  // Nothing can read a state once every handle, wait and watch is gone, so
  // folding it on would only hold a task and a copy of the state for ever.
  const uint64_t before = live_fold_tasks();
  std::shared_ptr<const LockedState<TasksState>> state;
  std::optional<TasksStream> stream;
  std::optional<rt::TaskHandle<base::Result<void, FoldStopped>>> wait;
  {
    auto t = open_tasks(1);
    state = t.adapter().state();
    stream.emplace(t.watch().stream());
    wait.emplace(rt::spawn(rt_, t.wait_for_seq(1'000'000)));
    EXPECT_EQ(live_fold_tasks(), before + 1);
  }
  pelox::PeloxFile file = raw_file(kTasksChannel);
  ASSERT_TRUE(file.append(create_event(1, 0, 77)));
  EXPECT_TRUE(eventually([&] {
    std::shared_lock lk(state->mu);
    return state->value.tasks.contains(77);
  }));
  EXPECT_EQ(live_fold_tasks(), before + 1);
  stream.reset();
  EXPECT_EQ(live_fold_tasks(), before + 1) << "the pending wait still uses it";
  wait->abort();
  wait.reset();
  EXPECT_TRUE(eventually([&] { return live_fold_tasks() == before; }));
}

TEST_F(AdapterTest, ClosingTheFileEndsTheFold) {
  auto t = open_tasks(1);
  ASSERT_TRUE(run(t.adapter().file().close()));
  EXPECT_TRUE(eventually([&] { return !t.adapter().is_running(); }));
  auto r = t.create(1, "a", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "pelox: file closed");
}

// The generic adapter under a fold of its own: a count of entries that
// refuses, with an error other than a decode failure, every payload
// starting with 0xEE. `Stop` ends the fold task at it without an
// announcement; `Continue` skips it like an undecodable event.
struct Counted {
  uint64_t entries = 0;
};

class RefusingFold final : public pelox::PeloxFold<Counted> {
 public:
  base::Result<void, pelox::PeloxError> apply(const pelox::PeloxEvent& event, Counted& state) override {
    const auto p = event.payload.span();
    if (!p.empty() && p[0] == 0xEE) return base::fail(pelox::PeloxError::io("refused"));
    ++state.entries;
    return {};
  }
};

TEST_F(AdapterTest, GenericAdapterStartsAndPolicies) {
  struct Case {
    FoldErrorPolicy policy;
    bool runs_on;
    std::optional<uint64_t> applied;
    uint64_t entries;
    std::vector<uint64_t> announced;
  };
  const Case cases[] = {
      {FoldErrorPolicy::Stop, false, 3u, 1, {3}},
      {FoldErrorPolicy::Continue, true, 5u, 2, {3, 4, 5}},
  };
  uint64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy == FoldErrorPolicy::Stop ? "stop" : "continue");
    auto name = zura::ChannelName::create("test/generic-" + std::to_string(n++));
    ASSERT_TRUE(name);
    auto f = run(pelox_->open_file(*name, memory()));
    ASSERT_TRUE(f);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f->append(std::vector<uint8_t>{1}));
    MirvanAdapterConfig config{StartPosition::log_end(), 0, c.policy};
    auto opened = run(MirvanAdapter<Counted>::open_unchecked(pelox_, *name, memory(), config,
                                                             std::make_shared<std::atomic<uint64_t>>(0), 9, Counted{},
                                                             std::make_unique<RefusingFold>()));
    ASSERT_TRUE(opened) << opened.error().to_string();
    const MirvanAdapter<Counted>& a = *opened;
    // Only what is appended after the open is folded.
    EXPECT_EQ(a.start(), 3u);
    auto changes = a.changes();
    ASSERT_TRUE(f->append(std::vector<uint8_t>{1}));
    ASSERT_TRUE(f->append(std::vector<uint8_t>{0xEE}));
    ASSERT_TRUE(f->append(std::vector<uint8_t>{1}));
    if (c.runs_on) {
      fold_through(a, 5);
    } else {
      auto r = run(a.wait_for_seq(4));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().applied_through, 3u);
    }
    EXPECT_EQ(a.is_running(), c.runs_on);
    EXPECT_EQ(a.applied_through(), c.applied);
    {
      std::shared_lock lk(a.state()->mu);
      EXPECT_EQ(a.state()->value.entries, c.entries);
    }
    std::vector<uint64_t> announced;
    for (auto next = changes.try_next(); next; next = changes.try_next()) announced.push_back(*next);
    EXPECT_EQ(announced, c.announced);
    // Unbounded token waits: no semaphore to saturate.
    EXPECT_TRUE(run(a.wait_for_token({9, 3}, base::Duration::zero())));
    a.close();
  }
}

}  // namespace
}  // namespace zav::mirvan
