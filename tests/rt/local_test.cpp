#include "rt/rt_test_util.h"
#include "rt/task_local.h"

namespace zav::rt {
namespace {

using namespace testing;

const TaskLocal<std::string> kName;
const TaskLocal<int> kDepth;

std::string name_here() {
  const std::string* n = kName.get();
  return n ? *n : "-";
}

// Reads the local before and after waits that may resume on another thread,
// inside a nested coroutine and in the branches of a join_all.
Task<std::vector<std::string>> observe() {
  std::vector<std::string> seen{name_here()};
  co_await sleep(ms(1));
  seen.push_back(name_here());
  auto nested = []() -> Task<std::string> {
    co_await sleep(ms(1));
    co_return name_here();
  };
  seen.push_back(co_await nested());
  std::vector<Task<std::string>> branches;
  branches.push_back(nested());
  branches.push_back(nested());
  for (auto& b : co_await join_all(std::move(branches))) seen.push_back(b);
  co_return seen;
}

TEST(TaskLocalTest, VisibleAcrossWaitsNestedCallsAndBranches) {
  auto rt = make_runtime(2, "zav-rt-local");
  auto seen = run(rt, kName.scope("loop-1", observe()));
  EXPECT_EQ(seen, (std::vector<std::string>(5, "loop-1")));
  EXPECT_EQ(run(rt, observe()), (std::vector<std::string>(5, "-")));
  EXPECT_EQ(name_here(), "-");
}

TEST(TaskLocalTest, ScopesNestAndShadowAndEnd) {
  auto rt = make_runtime(2, "zav-rt-local");
  auto r = run(rt, kName.scope("outer", []() -> Task<std::vector<std::string>> {
    std::vector<std::string> out{name_here()};
    out.push_back(co_await kName.scope("inner", []() -> Task<std::string> {
      co_await sleep(ms(1));
      co_return name_here();
    }()));
    // Another local in a nested scope leaves the outer one readable.
    out.push_back(co_await kDepth.scope(2, []() -> Task<std::string> {
      co_await sleep(ms(1));
      co_return name_here() + "/" + std::to_string(*kDepth.get());
    }()));
    out.push_back(name_here());
    out.push_back(kDepth.get() ? "depth leaked" : "no depth");
    co_return out;
  }()));
  EXPECT_EQ(r, (std::vector<std::string>{"outer", "inner", "outer/2", "outer", "no depth"}));
}

TEST(TaskLocalTest, NotInheritedBySpawnedTasksNorSeenByOthers) {
  auto rt = make_runtime(2, "zav-rt-local");
  auto r = run(rt, kName.scope("parent", []() -> Task<std::string> {
    auto child = co_await spawn(co_await this_task::executor, []() -> Task<std::string> {
      co_await sleep(ms(1));
      co_return name_here();
    }()).join();
    co_return child ? *child : "failed";
  }()));
  EXPECT_EQ(r, "-");

  // Two tasks with different values, interleaving on the same threads.
  auto a = spawn(rt, kName.scope("a", observe()));
  auto b = spawn(rt, kName.scope("b", observe()));
  EXPECT_EQ(a.wait().value(), (std::vector<std::string>(5, "a")));
  EXPECT_EQ(b.wait().value(), (std::vector<std::string>(5, "b")));
}

TEST(TaskLocalTest, AbortReachesTheScopedBody) {
  auto rt = make_runtime(2, "zav-rt-local");
  auto c = counters();
  auto h = spawn(rt, kName.scope("x", park_forever(Tracked(c))));
  ASSERT_TRUE(eventually([&] { return c->waiting.load() == 1; }));
  h.abort();
  auto r = h.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BlockOnErrorKind::cancelled);
  EXPECT_EQ(c->live.load(), 0);
}

}  // namespace
}  // namespace zav::rt
