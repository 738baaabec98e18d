// Waits by sequence number and by write token: starts, future writes, the
// end of the fold task, origins, the bound on concurrent token waits, zero
// and endless timeouts.
#include <gtest/gtest.h>

#include "mirvan_test_util.h"

namespace zav::mirvan {
namespace {

using namespace testing;

constexpr auto kZero = base::Duration::zero();
constexpr auto kShortMs = 50;

class WaitsTest : public MirvanTest {
 protected:
  void create_n(const TasksAdapter& t, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) (void)seq_of(t.create(i, "t", i));
  }
};

TEST_F(WaitsTest, SeqWaitsAfterASnapshotAndForFutureWrites) {
  auto t = open_tasks(1);
  create_n(t, 10);
  fold_through(t.adapter(), 9);
  auto snap = t.snapshot();
  t.close();
  auto resumed = must(run(TasksAdapter::open_from_snapshot_with_config(pelox_, 1, snap.state_bytes, snap.last_seq,
                                                                       memory())));
  EXPECT_TRUE(finishes_within(rt_, resumed.wait_for_seq(5), kShortMs));
  EXPECT_TRUE(finishes_within(rt_, resumed.wait_for_seq(9), kShortMs));
  auto later = rt::spawn(rt_, resumed.wait_for_seq(10));
  EXPECT_FALSE(finishes_within(rt_, resumed.wait_for_seq(10), kShortMs));
  (void)seq_of(resumed.create(10, "t", 10));
  auto r = run(later.join());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST_F(WaitsTest, SeqWaitsEndWithTheFoldTask) {
  auto t = open_tasks(1);
  create_n(t, 18);
  fold_through(t.adapter(), 17);
  t.close();
  EXPECT_TRUE(eventually([&] { return !t.adapter().is_running(); }));
  EXPECT_TRUE(run(t.wait_for_seq(17)));
  auto r = run(t.wait_for_seq(18));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FoldStopped{17});
  auto token = run(t.wait_for_token({1, 18}, base::Duration::from_secs(5)));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().to_string(), "fold task stopped before reaching token seq (applied through 17)");

  auto idle = open_workflow(1);
  idle.close();
  auto none = run(idle.wait_for_seq(0));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), FoldStopped{std::nullopt});
}

TEST_F(WaitsTest, TokenWaitTexts) {
  auto t = open_tasks(2);
  create_n(t, 1);
  fold_through(t.adapter(), 0);
  auto wrong = run(t.wait_for_token({1, 0}, base::Duration::from_secs(1)));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, WaitForTokenErrorKind::WrongOrigin);
  EXPECT_EQ(wrong.error().to_string(), "token origin 0000000000000001 != adapter origin 0000000000000002");
  WaitForTokenError e;
  EXPECT_EQ(e.to_string(), "read-your-writes wait timed out");
  e.kind = WaitForTokenErrorKind::Saturated;
  EXPECT_EQ(e.to_string(), "read-your-writes wait-queue saturated; retry later");
  e.kind = WaitForTokenErrorKind::Stopped;
  EXPECT_EQ(e.to_string(), "fold task stopped before applying any event");
}

TEST_F(WaitsTest, ZeroTimeoutIsAPoll) {
  auto t = open_memories(3);
  const uint64_t s = seq_of(t.store(1, "a", {}, "", 1));
  fold_through(t.adapter(), s);
  EXPECT_TRUE(run(t.wait_for_token({3, s}, kZero)));
  auto r = run(t.wait_for_token({3, s + 1}, kZero));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WaitForTokenErrorKind::Timeout);
}

TEST_F(WaitsTest, EndlessTimeoutWaitsForTheFold) {
  auto t = open_tasks(4);
  auto waiting = rt::spawn(rt_, t.wait_for_token({4, 0}, base::Duration::never()));
  EXPECT_FALSE(finishes_within(rt_, t.wait_for_token({4, 0}, base::Duration::never()), kShortMs));
  (void)seq_of(t.create(1, "a", 1));
  auto r = run(waiting.join());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST_F(WaitsTest, TokenWaitsAreBoundedPerAdapter) {
  auto t = open_tasks(5);
  std::vector<rt::TaskHandle<base::Result<void, WaitForTokenError>>> far;
  for (int i = 0; i < 1023; ++i) far.push_back(rt::spawn(rt_, t.wait_for_token({5, 1000}, base::Duration::never())));
  auto near = rt::spawn(rt_, t.wait_for_token({5, 0}, base::Duration::never()));
  // Once all 1024 hold their slot, the next is refused at once.
  ASSERT_TRUE(eventually([&] {
    auto r = run(t.wait_for_token({5, 1000}, kZero));
    return !r && r.error().kind == WaitForTokenErrorKind::Saturated;
  }));
  // A token of another origin is refused before the bound is looked at.
  EXPECT_EQ(run(t.wait_for_token({6, 0}, kZero)).error().kind, WaitForTokenErrorKind::WrongOrigin);
  (void)seq_of(t.create(1, "a", 1));
  auto done = run(near.join());
  ASSERT_TRUE(done && *done);
  // Its slot is free again.
  EXPECT_EQ(run(t.wait_for_token({5, 1000}, kZero)).error().kind, WaitForTokenErrorKind::Timeout);
  // Closing ends the others with the applied_through they saw.
  t.close();
  for (auto& h : far) {
    auto r = run(h.join());
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, WaitForTokenErrorKind::Stopped);
    EXPECT_EQ(r->error().applied_through, 0u);
  }
}

TEST_F(WaitsTest, CancelledTokenWaitsGiveTheirSlotBack) {
  auto t = open_tasks(7);
  for (int round = 0; round < 3; ++round) {
    std::vector<rt::TaskHandle<base::Result<void, WaitForTokenError>>> waits;
    for (int i = 0; i < 1024; ++i) waits.push_back(rt::spawn(rt_, t.wait_for_token({7, 99}, base::Duration::never())));
    ASSERT_TRUE(eventually([&] {
      auto r = run(t.wait_for_token({7, 99}, kZero));
      return !r && r.error().kind == WaitForTokenErrorKind::Saturated;
    }));
    waits.clear();  // aborts them
    ASSERT_TRUE(eventually([&] {
      auto r = run(t.wait_for_token({7, 99}, kZero));
      return !r && r.error().kind == WaitForTokenErrorKind::Timeout;
    }));
  }
}

}  // namespace
}  // namespace zav::mirvan
