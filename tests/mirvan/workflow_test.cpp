// The workflow model through a real log (fold rules, subtrees, cascading
// deletes, snapshots), the trigger engine's tables, and shard groups.
#include <gtest/gtest.h>

#include <random>

#include "mirvan/workflow/fold.h"
#include "mirvan/workflow/shard.h"
#include "mirvan/workflow/trigger.h"
#include "mirvan_test_util.h"
#include "support/seed.h"

namespace zav::mirvan {
namespace {

using namespace testing;
using S = WorkflowStatus;
using Ids = std::vector<uint64_t>;

WorkflowState state_of(const WorkflowAdapter& w) {
  return w.read([](const WorkflowState& s) { return s; });
}

class WorkflowTest : public MirvanTest {
 protected:
  void settle(const WorkflowAdapter& w) { fold_through(w.adapter(), w.adapter().file().next_seq() - 1); }
};

TEST_F(WorkflowTest, FoldRules) {
  auto w = open_workflow();
  struct Step {
    std::string what;
    std::function<void()> act;
    uint64_t id;
    std::optional<TaskState> want;
  };
  const std::vector<Step> steps = {
      {"submit", [&] { (void)seq_of(w.submit(1)); }, 1, TaskState{0, S::Submitted, 0}},
      {"to running", [&] { (void)seq_of(w.transition(1, S::Running)); }, 1, TaskState{0, S::Running, 0}},
      {"retry", [&] { (void)seq_of(w.retry(1)); }, 1, TaskState{0, S::Running, 1}},
      {"advance zeroes attempts", [&] { (void)seq_of(w.advance(1)); }, 1, TaskState{1, S::Running, 0}},
      {"blocked", [&] { (void)seq_of(w.transition(1, S::Blocked)); }, 1, TaskState{1, S::Blocked, 0}},
      {"blocked to submitted", [&] { (void)seq_of(w.transition(1, S::Submitted)); }, 1, TaskState{1, S::Submitted, 0}},
      {"failed", [&] { (void)seq_of(w.transition(1, S::Failed)); }, 1, TaskState{1, S::Failed, 0}},
      {"terminal ignores transitions", [&] { (void)seq_of(w.transition(1, S::Running)); }, 1,
       TaskState{1, S::Failed, 0}},
      {"retry brings failed back", [&] { (void)seq_of(w.retry(1)); }, 1, TaskState{1, S::Running, 1}},
      {"done", [&] { (void)seq_of(w.transition(1, S::Done)); }, 1, TaskState{1, S::Done, 1}},
      {"retry of done changes nothing", [&] { (void)seq_of(w.retry(1)); }, 1, TaskState{1, S::Done, 1}},
      {"advance of done", [&] { (void)seq_of(w.advance(1)); }, 1, TaskState{2, S::Done, 0}},
      {"cancel request", [&] { (void)seq_of(w.request_cancel(1)); }, 1, TaskState{2, S::Done, 0}},
      {"submit resets done", [&] { (void)seq_of(w.submit(1)); }, 1, TaskState{0, S::Submitted, 0}},
      {"commands on an unknown id", [&] {
         (void)seq_of(w.transition(9, S::Running));
         (void)seq_of(w.advance(9));
         (void)seq_of(w.retry(9));
       }, 9, std::nullopt},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    settle(w);
    EXPECT_EQ(w.get(s.id), s.want);
  }
  EXPECT_FALSE(w.is_cancel_requested(1));  // cleared by the submit
  // Cancel requests need no record; a submit clears them.
  (void)seq_of(w.request_cancel(5));
  settle(w);
  EXPECT_TRUE(w.is_cancel_requested(5));
  EXPECT_EQ(w.get(5), std::nullopt);
  (void)seq_of(w.submit(5));
  settle(w);
  EXPECT_FALSE(w.is_cancel_requested(5));
}

TEST(WorkflowFold, CountersSaturate) {
  WorkflowState s;
  s.tasks[1] = TaskState{UINT32_MAX, S::Failed, UINT32_MAX};
  auto apply = [&](uint8_t code) {
    pelox::PeloxEvent e;
    e.payload = base::Bytes(make_event(code, 1, 0, [](auto& w) { w.u64(1); }));
    return WorkflowFold().apply(e, s);
  };
  ASSERT_TRUE(apply(workflow_code::kRetry));
  EXPECT_EQ(s.tasks[1], (TaskState{UINT32_MAX, S::Running, UINT32_MAX}));
  ASSERT_TRUE(apply(workflow_code::kAdvance));
  EXPECT_EQ(s.tasks[1], (TaskState{UINT32_MAX, S::Running, 0}));
}

TEST(WorkflowFold, DecodeFaults) {
  auto apply = [](std::vector<uint8_t> bytes, WorkflowState& s) {
    pelox::PeloxEvent e;
    e.payload = base::Bytes(std::move(bytes));
    return WorkflowFold().apply(e, s);
  };
  WorkflowState s;
  s.tasks[1] = TaskState{};
  auto bad_status = apply(make_event(workflow_code::kTransition, 1, 0, [](auto& w) {
                            w.u64(1);
                            w.u8(6);
                          }),
                          s);
  ASSERT_FALSE(bad_status);
  EXPECT_EQ(bad_status.error().to_string(), "decode failed: Found an unknown enum variant or an invalid value");
  auto no_body = apply(make_event(workflow_code::kLink, 1, 0), s);
  ASSERT_FALSE(no_body);
  EXPECT_EQ(no_body.error().to_string(), "decode failed: Hit the end of buffer, expected more data");
  auto half_link = apply(make_event(workflow_code::kLink, 1, 0, [](auto& w) { w.u64(1); }), s);
  ASSERT_FALSE(half_link);
  EXPECT_TRUE(s.children.empty());
  EXPECT_TRUE(apply(make_event(9, 1, 0), s));  // unknown code, no body
  auto shorter = apply(std::vector<uint8_t>(23, 1), s);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().to_string(), "decode failed: workflow payload too short: 23 bytes (need >= 24)");
  EXPECT_EQ(s.tasks.at(1), TaskState{});
}

TEST_F(WorkflowTest, LinksSubtreesAndCascadingDeletes) {
  auto w = open_workflow();
  (void)seq_of(w.link(1, 2));
  (void)seq_of(w.link(1, 2));
  (void)seq_of(w.link(3, 2));  // re-linked: stays in 1's list, parent moves
  settle(w);
  auto s = state_of(w);
  EXPECT_EQ(s.children.at(1), (Ids{2}));
  EXPECT_EQ(s.children.at(3), (Ids{2}));
  EXPECT_EQ(s.parent_of.at(2), 3u);

  WorkflowState diamond;
  diamond.children = {{1, {2, 3}}, {2, {4}}, {3, {4}}};
  EXPECT_EQ(diamond.subtree(1), (Ids{1, 2, 3, 4}));
  WorkflowState loop;
  loop.children = {{1, {2}}, {2, {1}}};
  EXPECT_EQ(loop.subtree(1), (Ids{1, 2, 1}));
  WorkflowState self;
  self.children = {{7, {7}}};
  EXPECT_EQ(self.subtree(7), (Ids{7, 7}));
  EXPECT_EQ(WorkflowState{}.subtree(9), (Ids{9}));

  auto d = open_workflow(2, memory());
  (void)seq_of(d.delete_(1));
  (void)seq_of(d.delete_(3));
  for (uint64_t id : {1, 2, 4}) (void)seq_of(d.submit(id));
  (void)seq_of(d.link(1, 2));
  (void)seq_of(d.link(2, 4));
  (void)seq_of(d.request_cancel(4));
  (void)seq_of(d.delete_(2));
  (void)seq_of(d.delete_(99));  // nothing there: still a command
  settle(d);
  s = state_of(d);
  EXPECT_TRUE(s.tasks.contains(1));
  EXPECT_FALSE(s.tasks.contains(2));
  EXPECT_FALSE(s.tasks.contains(4));
  EXPECT_TRUE(s.children.at(1).empty());
  EXPECT_FALSE(s.children.contains(2));
  EXPECT_FALSE(s.parent_of.contains(2));
  EXPECT_FALSE(s.parent_of.contains(4));
  EXPECT_FALSE(s.cancel_requested.contains(4));
  EXPECT_EQ(d.subtree(1), (Ids{1}));
  EXPECT_EQ(d.status_counts(), (WorkflowStatusCounts{1, 0, 0, 0, 0, 0}));
}

TEST_F(WorkflowTest, SnapshotsReopenToTheSameState) {
  auto w = open_workflow(3);
  EXPECT_EQ(w.snapshot(), (ModelSnapshot{hex_bytes("00 04 00 00 00 00"), std::nullopt}));
  const uint64_t seed = zav::testing::test_seed();
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 400; ++i) {
    const uint64_t id = rng() % 30;
    switch (rng() % 7) {
      case 0: (void)seq_of(w.submit(id)); break;
      case 1: (void)seq_of(w.transition(id, static_cast<S>(rng() % 6))); break;
      case 2: (void)seq_of(w.advance(id)); break;
      case 3: (void)seq_of(w.retry(id)); break;
      case 4: if (rng() % 4 == 0) (void)seq_of(w.delete_(id)); break;
      case 5: (void)seq_of(w.request_cancel(id)); break;
      default: (void)seq_of(w.link(id, rng() % 30)); break;
    }
  }
  settle(w);
  const auto snap = w.snapshot();
  const auto want = state_of(w);
  w.close();
  auto from_snapshot = must(run(WorkflowAdapter::open_from_snapshot_with_config(pelox_, 3, snap.state_bytes,
                                                                                snap.last_seq, memory())));
  EXPECT_EQ(state_of(from_snapshot), want);
  auto from_log = open_workflow(3);
  EXPECT_EQ(state_of(from_log), want);
  auto bad = run(WorkflowAdapter::open_from_snapshot_with_config(pelox_, 3, hex_bytes("00 05 01 01 00 06 00"),
                                                                 std::nullopt, memory()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "pelox: encode failed: deserialize snapshot: Found an unknown enum variant or an invalid value");
  EXPECT_EQ(parse_workflow_status("blocked"), S::Blocked);
  EXPECT_EQ(to_string(S::Failed), "failed");
  EXPECT_EQ(parse_workflow_status("Done"), std::nullopt);
}

// The trigger engine over a hand-built state.
class TriggerTest : public ::testing::Test {
 protected:
  std::vector<Action> change(uint64_t task, uint64_t tick = 0) {
    return engine.on_task_change(task, TriggerContext{state, results, tick});
  }
  void set(uint64_t task, S status) { state.tasks[task] = TaskState{0, status, 0}; }

  WorkflowState state;
  TaskResults results;
  TriggerEngine engine;
};

const Action kSubmit6{ActionKind::Submit, 6};
const Action kStart7{ActionKind::Start, 7};

TEST_F(TriggerTest, AfterTaskFiresOnDoneAndIsDroppedOnFailure) {
  engine.arm(Trigger::after_task(5), kSubmit6);
  set(5, S::Running);
  EXPECT_TRUE(change(5).empty());
  EXPECT_EQ(engine.armed_count(), 1u);
  set(5, S::Done);
  EXPECT_EQ(change(5), (std::vector<Action>{kSubmit6}));
  EXPECT_EQ(engine.armed_count(), 0u);

  engine.arm(Trigger::after_task(5), kSubmit6);
  set(5, S::Failed);
  EXPECT_TRUE(change(5).empty());
  EXPECT_EQ(engine.armed_count(), 0u);
  set(5, S::Done);  // retried and completed: the trigger is gone
  EXPECT_TRUE(change(5).empty());
}

TEST_F(TriggerTest, Variants) {
  struct Case {
    std::string what;
    Trigger trigger;
    std::optional<S> status;  // task 5's record
    bool result_matches;
    bool fires;
    uint64_t armed_after;
  };
  const std::vector<Case> cases = {
      {"after_terminal on done", Trigger::after_terminal(5), S::Done, false, true, 0},
      {"after_terminal on failed", Trigger::after_terminal(5), S::Failed, false, true, 0},
      {"after_terminal waits", Trigger::after_terminal(5), S::Blocked, false, false, 1},
      {"if_result matching", Trigger::if_result(5, "k", "v"), S::Done, true, true, 0},
      {"if_result differing is dropped", Trigger::if_result(5, "k", "v"), S::Done, false, false, 0},
      {"if_result before done waits", Trigger::if_result(5, "k", "v"), S::Running, true, false, 1},
      {"no record keeps everything", Trigger::after_task(5), std::nullopt, false, false, 1},
      {"no record keeps if_result", Trigger::if_result(5, "k", "v"), std::nullopt, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state = {};
    results = {};
    engine = {};
    if (c.status) set(5, *c.status);
    results[5]["k"] = c.result_matches ? "v" : "w";
    engine.arm(c.trigger, kStart7);
    EXPECT_EQ(change(5, 99), c.fires ? std::vector<Action>{kStart7} : std::vector<Action>{});
    EXPECT_EQ(engine.armed_count(), c.armed_after);
  }
}

TEST_F(TriggerTest, OrderDuplicatesAndOtherTasks) {
  set(5, S::Done);
  set(8, S::Done);
  engine.arm(Trigger::after_task(5), kSubmit6);
  engine.arm(Trigger::after_terminal(5), kStart7);
  engine.arm(Trigger::after_task(5), kSubmit6);
  engine.arm(Trigger::after_task(8), kStart7);
  engine.arm(Trigger::at_tick(0), kSubmit6);
  EXPECT_EQ(engine.armed_count(), 5u);
  EXPECT_EQ(change(5, ~uint64_t{0}), (std::vector<Action>{kSubmit6, kStart7, kSubmit6}));
  EXPECT_EQ(engine.armed_count(), 2u);  // task 8's and the tick's are untouched
  EXPECT_TRUE(change(42).empty());
}

TEST_F(TriggerTest, Ticks) {
  engine.arm(Trigger::at_tick(10), kSubmit6);
  EXPECT_TRUE(engine.on_tick(9).empty());
  EXPECT_EQ(engine.on_tick(10), (std::vector<Action>{kSubmit6}));
  EXPECT_TRUE(engine.on_tick(10).empty());

  engine.arm(Trigger::at_tick(3), Action{ActionKind::Submit, 3});
  engine.arm(Trigger::at_tick(1), Action{ActionKind::Submit, 1});
  engine.arm(Trigger::at_tick(1), Action{ActionKind::Start, 1});
  engine.arm(Trigger::at_tick(9), Action{ActionKind::Submit, 9});
  EXPECT_EQ(engine.on_tick(5), (std::vector<Action>{{ActionKind::Submit, 1}, {ActionKind::Start, 1},
                                                    {ActionKind::Submit, 3}}));
  engine.arm(Trigger::at_tick(~uint64_t{0}), kStart7);
  EXPECT_EQ(engine.on_tick(~uint64_t{0}), (std::vector<Action>{{ActionKind::Submit, 9}}));
  EXPECT_EQ(engine.armed_count(), 1u);
  EXPECT_EQ(parse_action_kind("start"), ActionKind::Start);
  EXPECT_EQ(parse_action_kind("Start"), std::nullopt);
  EXPECT_EQ(to_string(ActionKind::Submit), "submit");
}

TEST_F(WorkflowTest, BoundTriggersReadTheFoldedState) {
  auto w = open_workflow();
  BoundTriggers triggers(w);
  triggers.arm(Trigger::if_result(5, "k", "v"), kSubmit6);
  (void)seq_of(w.submit(5));
  (void)seq_of(w.transition(5, S::Done));
  settle(w);
  triggers.record_result(5, "k", "old");
  triggers.record_result(5, "k", "v");  // replaces the earlier value
  EXPECT_EQ(triggers.on_task_change(5), (std::vector<Action>{kSubmit6}));
  EXPECT_EQ(triggers.armed_count(), 0u);
  triggers.arm(Trigger::at_tick(4), kStart7);
  EXPECT_EQ(triggers.on_tick(4), (std::vector<Action>{kStart7}));
}

TEST_F(WorkflowTest, ShardGroups) {
  auto w = open_workflow();
  const auto& f = w.adapter().file();
  auto codes_from = [&](uint64_t from) {
    std::vector<uint8_t> out;
    for (const auto& e : f.read_range(from, f.next_seq())) out.push_back(e.payload[0]);
    return out;
  };
  EXPECT_EQ(seq_of(fan_out(w, ShardGroup{std::nullopt, {}, 9})), 0u);
  EXPECT_EQ(f.next_seq(), 0u);
  EXPECT_EQ(seq_of(fan_out(w, ShardGroup{std::nullopt, {1, 2, 3}, 9})), 2u);
  EXPECT_EQ(codes_from(0), (std::vector<uint8_t>{1, 1, 1}));
  const ShardGroup group{100, {1, 2}, 9};
  EXPECT_EQ(seq_of(fan_out(w, group)), 6u);
  EXPECT_EQ(codes_from(3), (std::vector<uint8_t>{1, 7, 1, 7}));

  auto join = [&](const ShardGroup& g) {
    auto r = try_join_with(w, g);
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
  };
  settle(w);
  (void)seq_of(w.transition(1, S::Done));
  (void)seq_of(w.transition(2, S::Running));
  settle(w);
  EXPECT_EQ(join(group).kind, JoinResult::Kind::Pending);
  (void)seq_of(w.transition(2, S::Done));
  settle(w);
  const JoinResult submitted = join(group);
  EXPECT_EQ(submitted.kind, JoinResult::Kind::Submitted);
  EXPECT_EQ(submitted.seq, f.next_seq() - 1);
  EXPECT_EQ(codes_from(f.next_seq() - 2), (std::vector<uint8_t>{1, 7}));  // submit, then link under the parent
  fold_through(w.adapter(), submitted.seq);
  EXPECT_EQ(join(group).kind, JoinResult::Kind::AlreadySubmitted);
  EXPECT_EQ(to_string(JoinResult::Kind::AlreadySubmitted), "already_submitted");

  // Precedence: already submitted over failed, failed over everything else.
  (void)seq_of(w.transition(3, S::Failed));
  (void)seq_of(w.submit(4));
  (void)seq_of(w.transition(4, S::Failed));
  (void)seq_of(w.submit(5));
  settle(w);
  EXPECT_EQ(join(ShardGroup{std::nullopt, {4, 1, 3}, 9}).kind, JoinResult::Kind::AlreadySubmitted);
  EXPECT_EQ(join(ShardGroup{std::nullopt, {4, 5, 3, 4}, 50}), (JoinResult{JoinResult::Kind::Failed, 0, {4, 3, 4}}));
  EXPECT_EQ(join(ShardGroup{std::nullopt, {1, 77}, 51}).kind, JoinResult::Kind::Pending);  // 77 has no record
  EXPECT_EQ(join(ShardGroup{std::nullopt, {}, 52}).kind, JoinResult::Kind::Submitted);
  // A retried shard brings a failed group back to pending.
  (void)seq_of(w.retry(3));
  (void)seq_of(w.retry(4));
  settle(w);
  EXPECT_EQ(join(ShardGroup{std::nullopt, {4, 3}, 53}).kind, JoinResult::Kind::Pending);
  // Commands of a closed adapter fail through.
  w.close();
  auto closed = try_join_with(w, ShardGroup{std::nullopt, {}, 54});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), MirvanAdapterError::closed());
  EXPECT_FALSE(fan_out(w, ShardGroup{std::nullopt, {1}, 9}));
}

}  // namespace
}  // namespace zav::mirvan
