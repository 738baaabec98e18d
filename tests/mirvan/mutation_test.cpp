// Seeded mutation of every decoder of this area (run under ASan): event
// headers and bodies through each fold, the three state snapshots and the
// ZavDb bundle. Whatever the damage: no crash, no read out of bounds, no
// reservation by a declared count; a failed apply leaves the state as it
// was, and whatever decodes re-encodes to the same value.
#include <gtest/gtest.h>

#include <random>

#include "base/byte_io.h"
#include "mirvan/detail/model.h"
#include "mirvan/memories/fold.h"
#include "mirvan/tasks/fold.h"
#include "mirvan/workflow/fold.h"
#include "mirvan/zavdb/snapshot.h"
#include "mirvan_test_util.h"
#include "support/seed.h"

namespace zav::mirvan {
namespace {

using namespace testing;

constexpr int kRounds = 3000;

void mutate(std::vector<uint8_t>& b, std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0:
      for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n && !b.empty(); ++i) {
        b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      }
      break;
    case 1:
      b.resize(b.empty() ? 0 : rng() % b.size());
      break;
    case 2:
      for (int i = 0, n = static_cast<int>(rng() % 32); i < n; ++i) b.push_back(static_cast<uint8_t>(rng()));
      break;
    case 3: {  // a huge count or length somewhere: a ten-byte varint
      const size_t at = b.empty() ? 0 : rng() % b.size();
      const std::vector<uint8_t> big = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), big.begin(), big.end());
      break;
    }
    default:
      if (!b.empty()) b[rng() % b.size()] = rng() % 2 ? 0x80 : 0x02;
      break;
  }
}

// Half the mutated events get a checksum that fits again, so that the body
// decoders are reached, not only the check.
void maybe_reseal(std::vector<uint8_t>& e, std::mt19937_64& rng) {
  if (e.size() < kEventMetaSize || rng() % 2) return;
  EventMeta m = EventMeta::decode(std::span<const uint8_t>(e).first<kEventMetaSize>());
  base::store_le(e.data() + 20, compute_checksum_with_meta(m, std::span<const uint8_t>(e).subspan(kEventMetaSize)));
}

template <class State, class Fold, class Same>
void fuzz_fold(const std::vector<std::vector<uint8_t>>& seeds, State initial, Same same, std::mt19937_64& rng) {
  Fold fold;
  State state = std::move(initial);
  for (int i = 0; i < kRounds; ++i) {
    auto bytes = seeds[rng() % seeds.size()];
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) mutate(bytes, rng);
    maybe_reseal(bytes, rng);
    pelox::PeloxEvent e;
    e.entry.seq = i;
    e.payload = base::Bytes(std::move(bytes));
    const State before = state;
    auto r = fold.apply(e, state);
    if (!r) {
      ASSERT_EQ(r.error().kind, pelox::PeloxErrorKind::Decode);
      ASSERT_TRUE(same(before, state)) << "a failed apply changed the state";
    }
  }
}

TEST(Mutation, Folds) {
  const uint64_t seed = zav::testing::test_seed();
  std::mt19937_64 rng(seed);
  fuzz_fold<TasksState, TasksFold>(
      {make_event(1, 1, 0, [](auto& w) { w.u64(300); w.str("abc"); w.u64(1000); }),
       make_event(2, 1, 1, [](auto& w) { w.u64(300); w.str("d"); w.u64(1); }),
       make_event(3, 1, 2, [](auto& w) { w.u64(300); w.u64(5); }),
       make_event(4, 1, 3, [](auto& w) { w.u64(300); })},
      TasksState{}, [](const TasksState& a, const TasksState& b) { return a == b; }, rng);
  auto same_memories_state = [](const MemoriesState& a, const MemoriesState& b) {
    if (a.memories.size() != b.memories.size()) return false;
    for (const auto& [id, m] : a.memories) {
      auto it = b.memories.find(id);
      if (it == b.memories.end() || *it->second != *m) return false;
    }
    return true;
  };
  fuzz_fold<MemoriesState, MemoriesFold>(
      {make_event(0x10, 1, 0, [](auto& w) { w.u64(1); w.str("hi"); w.usize(2); w.str("a"); w.str("b"); w.str("s"); w.u64(9); }),
       make_event(0x11, 1, 1, [](auto& w) { w.u64(1); w.usize(1); w.str("c"); w.u64(9); }),
       make_event(0x12, 1, 2, [](auto& w) { w.u64(1); w.u64(9); }),
       make_event(0x14, 1, 3, [](auto& w) { w.u64(1); })},
      MemoriesState{}, same_memories_state, rng);
  fuzz_fold<WorkflowState, WorkflowFold>(
      {make_event(1, 1, 0, [](auto& w) { w.u64(1); }),
       make_event(2, 1, 1, [](auto& w) { w.u64(1); w.u8(3); }),
       make_event(5, 1, 2, [](auto& w) { w.u64(1); }),
       make_event(7, 1, 3, [](auto& w) { w.u64(1); w.u64(2); })},
      WorkflowState{}, [](const WorkflowState& a, const WorkflowState& b) { return a == b; }, rng);
}

template <class State, class Decode, class Encode, class Same>
void fuzz_snapshot(const State& sample, Decode decode, Encode encode, Same same, std::mt19937_64& rng) {
  std::vector<uint8_t> good;
  base::compact::Writer w(good);
  encode(w, sample);
  ASSERT_TRUE(decode(good));
  for (int i = 0; i < kRounds; ++i) {
    auto bytes = good;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) mutate(bytes, rng);
    auto wrapped = detail::wrap_snapshot(rng(), bytes);
    if (rng() % 4 == 0) mutate(wrapped, rng);
    auto unwrapped = detail::unwrap_snapshot(wrapped);
    if (!unwrapped) continue;
    auto state = decode(unwrapped->state);
    if (!state) continue;
    std::vector<uint8_t> again;
    base::compact::Writer w2(again);
    encode(w2, *state);
    auto back = decode(again);
    ASSERT_TRUE(back);
    ASSERT_TRUE(same(*back, *state));
  }
}

TEST(Mutation, Snapshots) {
  const uint64_t seed = zav::testing::test_seed();
  std::mt19937_64 rng(seed);
  TasksState tasks;
  for (uint64_t i = 0; i < 5; ++i) tasks.tasks[i] = Task{i, "t" + std::to_string(i), TaskStatus::Completed, i, i + 1};
  fuzz_snapshot(tasks, &decode_tasks_state, &encode_tasks_state,
                [](const TasksState& a, const TasksState& b) { return a == b; }, rng);
  MemoriesState memories;
  for (uint64_t i = 0; i < 5; ++i) {
    memories.memories[i] = std::make_shared<Memory>(Memory{i, "c", {"a", "b"}, "s", i, i, i % 2 == 0});
  }
  fuzz_snapshot(memories, &decode_memories_state, &encode_memories_state,
                [](const MemoriesState& a, const MemoriesState& b) {
                  if (a.memories.size() != b.memories.size()) return false;
                  for (const auto& [id, m] : a.memories) {
                    if (!b.memories.contains(id) || *b.memories.at(id) != *m) return false;
                  }
                  return true;
                },
                rng);
  WorkflowState workflow;
  workflow.tasks = {{1, TaskState{3, WorkflowStatus::Blocked, 2}}, {2, TaskState{}}};
  workflow.cancel_requested = {1, 9};
  workflow.children = {{1, {2, 3}}};
  workflow.parent_of = {{2, 1}, {3, 1}};
  fuzz_snapshot(workflow, &decode_workflow_state, &encode_workflow_state,
                [](const WorkflowState& a, const WorkflowState& b) { return a == b; }, rng);
}

TEST(Mutation, Bundles) {
  const uint64_t seed = zav::testing::test_seed();
  std::mt19937_64 rng(seed);
  const ZavDbSnapshot sample{ModelSnapshot{{1, 2, 3, 4}, 77}, ModelSnapshot{std::vector<uint8_t>(40, 9), std::nullopt}};
  const auto good = sample.encode();
  for (int i = 0; i < kRounds; ++i) {
    auto bytes = good;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) mutate(bytes, rng);
    auto r = ZavDbSnapshot::decode(bytes);
    if (!r) {
      ASSERT_EQ(r.error().kind, ZavDbErrorKind::Snapshot);
      continue;
    }
    ASSERT_EQ(ZavDbSnapshot::decode(r->encode()), *r);
  }
}

}  // namespace
}  // namespace zav::mirvan
