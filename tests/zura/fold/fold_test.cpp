#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/clock.h"
#include "rt/task.h"
#include "rt/watch.h"
#include "fold_test_util.h"
#include "zura/fold/capability_fold.h"
#include "zura/fold/reservation_fold.h"

namespace zav::zura {
namespace {

using base::Duration;

// Checks that the fold's table, publisher sets and index agree exactly.
void check_invariants(const CapabilityFold& fold) {
  auto r = fold.read_both();
  const auto& s = r.state();
  const auto& ix = r.index();
  size_t in_sets = 0;
  for (const auto& [node, keys] : s.by_publisher) {
    ASSERT_FALSE(keys.empty());
    for (const auto& k : keys) {
      auto it = s.entries.find(k);
      ASSERT_NE(it, s.entries.end());
      ASSERT_EQ(it->second.node_id, node);
      ASSERT_EQ(k.second, node);
      ++in_sets;
    }
  }
  ASSERT_EQ(in_sets, s.entries.size());
  std::map<std::string, std::set<CapabilityKey>> literal, synthetic, region;
  std::map<NodeState, std::set<CapabilityKey>> state;
  for (const auto& [k, e] : s.entries) {
    for (const auto& t : e.payload.tags) literal[t].insert(k);
    for (const auto& t : derive_synthetic_index_tags(e.payload)) synthetic[t].insert(k);
    if (e.payload.region) region[*e.payload.region].insert(k);
    state[e.payload.state].insert(k);
  }
  auto same = [](const auto& want, const auto& got) {
    ASSERT_EQ(want.size(), got.size());
    for (const auto& [v, keys] : got) {
      ASSERT_FALSE(keys.empty());
      auto it = want.find(v);
      ASSERT_NE(it, want.end());
      ASSERT_EQ(std::set<CapabilityKey>(keys.begin(), keys.end()), it->second);
    }
  };
  same(literal, ix.literal);
  same(synthetic, ix.synthetic);
  same(region, ix.region);
  same(state, ix.state);
}

// A fold whose expiry task has made its first sweep (due at once) and waits
// an hour for the next, so that only the test sweeps it. One reactor thread
// runs tasks in order, so the no-op task runs after that first sweep.
struct QuietFold {
  std::shared_ptr<rt::Runtime> rt = rt::Runtime::create({.name = "fold-quiet", .threads = 1});
  std::shared_ptr<CapabilityFold> fold = CapabilityFold::create(rt, Duration::from_secs(3600));
  QuietFold() {
    auto done = rt::block_on(rt, []() -> rt::Task<void> { co_return; }());
    EXPECT_TRUE(done.has_value());
  }
  CapabilityFold* operator->() const { return fold.get(); }
};

TEST(Fold, ApplyRulesAndCounters) {
  base::ManualClock clock;
  base::ClockOverride guard(clock);
  QuietFold q;
  auto& fold = q.fold;
  auto env = [](uint64_t gen, std::vector<std::string> tags, std::optional<uint32_t> ttl = std::nullopt) {
    return test::envelope<CapabilityMembership>(1, 9, gen, test::membership(std::move(tags)), ttl);
  };
  EXPECT_EQ(*fold->apply(env(7, {"a"})), ApplyOutcome::Inserted);
  clock.advance(Duration::from_secs(10));
  EXPECT_EQ(*fold->apply(env(7, {"b"})), ApplyOutcome::Unchanged);
  EXPECT_EQ(*fold->apply(env(5, {"b"})), ApplyOutcome::Unchanged);
  {
    auto r = fold->read_state();
    // The deadline stays that of the first apply (60 s default).
    EXPECT_EQ(r->entries.begin()->second.deadline, base::MonoTime{} + std::chrono::seconds(60));
  }
  auto zero = fold->apply(env(0, {"a"}));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "invalid generation 0 from publisher 9");
  const uint64_t before = fold->change_counter();
  auto watcher = fold->changes().subscribe();
  EXPECT_EQ(*fold->apply(env(8, {"a"})), ApplyOutcome::Replaced);  // index-equivalent
  EXPECT_EQ(fold->change_counter(), before + 1);
  EXPECT_EQ(watcher.get(), before + 1);
  EXPECT_EQ(*fold->apply(env(9, {"b"}, 0)), ApplyOutcome::Replaced);
  check_invariants(*fold);
  const auto& c = fold->stats();
  EXPECT_EQ(c.get(kInserted), 1u);
  EXPECT_EQ(c.get(kReplaced), 2u);
  EXPECT_EQ(c.get(kUnchanged), 3u);
  EXPECT_EQ(c.get(kLive), 1u);
  // ttl 0: the deadline is the insertion time, so the next sweep takes it.
  EXPECT_EQ(fold->sweep_once(base::mono_now()), 1u);
  EXPECT_EQ(fold->remove_publisher(9), 0u);
  EXPECT_EQ(fold->change_counter(), before + 3);
}

TEST(Fold, IslandRecordsOnlyFromTheirHostWithFiniteLoad) {
  auto rt = test::small_runtime();
  auto fold = IslandTopologyFold::create(rt);
  auto rec = [](uint64_t host, float load) { return IslandRecord{1, {0}, host, {}, load, 0}; };
  EXPECT_EQ(*fold->apply(test::envelope<IslandRecord>(4, 2, 1, rec(3, 0.1f))), ApplyOutcome::Unchanged);
  EXPECT_EQ(*fold->apply(test::envelope<IslandRecord>(4, 2, 1, rec(2, std::nanf("")))), ApplyOutcome::Unchanged);
  EXPECT_EQ(*fold->apply(test::envelope<IslandRecord>(4, 2, 1, rec(2, INFINITY))), ApplyOutcome::Unchanged);
  EXPECT_EQ(*fold->apply(test::envelope<IslandRecord>(4, 2, 1, rec(2, 0.1f))), ApplyOutcome::Inserted);
  EXPECT_EQ(*fold->apply(test::envelope<IslandRecord>(4, 5, 9, rec(5, 0.1f))), ApplyOutcome::Unchanged);
  EXPECT_EQ(*fold->apply(test::envelope<IslandRecord>(4, 2, 2, rec(2, 0.2f))), ApplyOutcome::Replaced);
}

TEST(Fold, ModelOfApplyRemoveAndSweep) {
  const uint32_t seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  base::ManualClock clock;
  base::ClockOverride guard(clock);
  QuietFold q;
  auto& fold = q.fold;

  struct Ref {
    uint64_t gen;
    base::MonoTime deadline;
  };
  std::map<CapabilityKey, Ref> ref;
  uint64_t applies = 0;
  const std::vector<std::string> pool = {"a", "b", "software.model.0.id=m", "software.tool.1.tool_id=t",
                                         "scope:region:x"};
  for (int step = 0; step < 3000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    if (op < 7) {
      CapabilityMembership m;
      m.member_id = rng() % 3;
      for (const auto& t : pool) {
        if (rng() % 2) m.tags.push_back(t);
      }
      if (rng() % 3 == 0) m.region = rng() % 2 ? "eu" : "us";
      m.state = static_cast<NodeState>(rng() % 4);
      if (rng() % 3 == 0) m.hardware = HardwareSummary{rng() % 2 ? std::optional<std::string>("amd") : std::nullopt,
                                                       static_cast<uint8_t>(rng() % 2), std::nullopt, std::nullopt};
      const uint64_t node = 1 + rng() % 5;
      const uint64_t gen = rng() % 8;
      std::optional<uint32_t> ttl;
      if (rng() % 2) ttl = static_cast<uint32_t>(rng() % 4);
      const CapabilityKey key{m.member_id, node};
      auto out = fold->apply(test::envelope<CapabilityMembership>(1, node, gen, m, ttl));
      ++applies;
      auto it = ref.find(key);
      const auto deadline = base::mono_now() + std::chrono::seconds(ttl.value_or(60));
      if (gen == 0) {
        ASSERT_FALSE(out);
      } else if (it == ref.end()) {
        ASSERT_EQ(*out, ApplyOutcome::Inserted);
        ref[key] = {gen, deadline};
      } else if (it->second.gen < gen) {
        ASSERT_EQ(*out, ApplyOutcome::Replaced);
        it->second = {gen, deadline};
      } else {
        ASSERT_EQ(*out, ApplyOutcome::Unchanged);
      }
    } else if (op == 7) {
      const uint64_t node = 1 + rng() % 5;
      size_t n = 0;
      for (auto it = ref.begin(); it != ref.end();) {
        if (it->first.second == node) {
          it = ref.erase(it);
          ++n;
        } else {
          ++it;
        }
      }
      ASSERT_EQ(fold->remove_publisher(node), n);
    } else {
      clock.advance(Duration::from_secs(rng() % 3));
      const auto now = base::mono_now();
      size_t n = 0;
      for (auto it = ref.begin(); it != ref.end();) {
        if (it->second.deadline <= now) {
          it = ref.erase(it);
          ++n;
        } else {
          ++it;
        }
      }
      ASSERT_EQ(fold->sweep_once(now), n);
    }
    ASSERT_NO_FATAL_FAILURE(check_invariants(*fold)) << "step " << step;
    const auto& c = fold->stats();
    ASSERT_EQ(c.get(kInserted) + c.get(kReplaced) + c.get(kUnchanged), applies);
    ASSERT_EQ(c.get(kLive), ref.size());
    auto r = fold->read_state();
    ASSERT_EQ(r->entries.size(), ref.size());
    for (const auto& [k, v] : ref) {
      auto it = r->entries.find(k);
      ASSERT_NE(it, r->entries.end());
      ASSERT_EQ(it->second.generation, v.gen);
    }
  }
}

TEST(Fold, MassExpiryIsOneSweepAndOneBump) {
  base::ManualClock clock;
  base::ClockOverride guard(clock);
  QuietFold q;
  auto& fold = q.fold;
  for (uint64_t i = 0; i < 2500; ++i) {
    ASSERT_TRUE(fold->apply(test::envelope<CapabilityMembership>(1, 1 + i % 2, 1, test::membership({"x"}, i), 5)));
  }
  ASSERT_TRUE(fold->apply(test::envelope<CapabilityMembership>(1, 2, 1, test::membership({"x"}, 99999), 50)));
  const uint64_t before = fold->change_counter();
  EXPECT_EQ(fold->sweep_once(base::mono_now()), 0u);
  EXPECT_EQ(fold->change_counter(), before);
  clock.advance(Duration::from_secs(5));  // deadline == now counts as passed
  EXPECT_EQ(fold->sweep_once(base::mono_now()), 2500u);
  EXPECT_EQ(fold->change_counter(), before + 1);
  EXPECT_EQ(fold->stats().get(kExpired), 2500u);
  check_invariants(*fold);
  auto r = fold->read_state();
  EXPECT_FALSE(r->by_publisher.contains(1));
  ASSERT_TRUE(r->by_publisher.contains(2));
  EXPECT_EQ(r->by_publisher.at(2).size(), 1u);
}

TEST(Fold, ExpiryTaskSweepsAndStopsWithTheFold) {
  auto rt = test::small_runtime();
  auto fold = CapabilityFold::create(rt, Duration::from_millis(5));
  ASSERT_TRUE(fold->apply(test::envelope<CapabilityMembership>(1, 1, 1, test::membership({"x"}), 0)));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fold->stats().get(kLive) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(fold->stats().get(kExpired), 1u);
  fold.reset();  // aborts the task; sanitizers see any later touch
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Writers, readers and the expiry task at once; run under ThreadSanitizer.
TEST(Fold, ConcurrentApplyQueryAndExpiry) {
  const uint32_t seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  auto rt = test::small_runtime();
  auto fold = CapabilityFold::create(rt, Duration::from_millis(1));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> applies{0};
  auto writer = [&](uint32_t s) {
    std::mt19937 rng(s);
    for (int i = 0; i < 20000 && !stop; ++i) {
      const uint64_t node = 1 + rng() % 8;
      if (rng() % 50 == 0) {
        fold->remove_publisher(node);
        continue;
      }
      auto m = test::membership({rng() % 2 ? "a" : "b", "software.model.0.id=m"}, rng() % 4);
      (void)fold->apply(test::envelope<CapabilityMembership>(1, node, 1 + rng() % 100, m,
                                                             static_cast<uint32_t>(rng() % 2)));
      applies.fetch_add(1);
    }
  };
  auto reader = [&] {
    for (int i = 0; i < 20000 && !stop; ++i) {
      fold::CapabilityFilter f;
      f.tags_all = {"a"};
      f.tag_groups_all = {{"model:m"}};
      (void)fold->query(CapabilityQuery{CapabilityQuery::Composite{f}});
      (void)reflex_addr_for(*fold, 1);
    }
  };
  std::thread w1(writer, seed), w2(writer, seed + 1), r1(reader);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  w1.join();
  w2.join();
  r1.join();
  check_invariants(*fold);
  const auto& c = fold->stats();
  EXPECT_EQ(c.get(kInserted) + c.get(kReplaced) + c.get(kUnchanged), applies.load());
  auto r = fold->read_state();
  EXPECT_EQ(c.get(kLive), r->entries.size());
}

TEST(ReservationMerge, Table) {
  using S = ReservationState;
  constexpr uint64_t kNow = 1'000'000;
  base::ManualClock clock{std::chrono::microseconds(kNow)};
  base::ClockOverride guard(clock);
  struct Case {
    const char* name;
    uint64_t cur_pub, cur_gen;
    S cur;
    uint64_t cand_pub, cand_gen;
    S cand;
    MergeDecision want;
  };
  const uint64_t A = 1, B = 2;
  const Case cases[] = {
      {"same pub same gen", A, 3, S::held(A, 0), A, 3, S::released(), MergeDecision::Keep},
      {"same pub older gen", A, 3, S::held(A, 0), A, 2, S::released(), MergeDecision::Keep},
      {"released over released", A, 3, S::released(), A, 4, S::released(), MergeDecision::Keep},
      {"released over held", A, 3, S::held(A, 9), A, 4, S::released(), MergeDecision::Replace},
      {"released over pinned", A, 3, S::pinned(A, 0), A, 4, S::released(), MergeDecision::Replace},
      {"held over pinned", A, 3, S::pinned(A, 0), A, 4, S::held(A, 9), MergeDecision::Keep},
      {"pinned over held", A, 3, S::held(A, 9), A, 4, S::pinned(A, 0), MergeDecision::Replace},
      {"held naming another", A, 3, S::released(), A, 4, S::held(B, 9), MergeDecision::Keep},
      {"pinned naming another", A, 3, S::released(), A, 4, S::pinned(B, 9), MergeDecision::Keep},
      {"other over released, lower gen", A, 9, S::released(), B, 1, S::released(), MergeDecision::Replace},
      {"other over pinned", A, 1, S::pinned(A, 0), B, 9, S::held(B, kNow + 1), MergeDecision::Keep},
      {"other over future hold", A, 1, S::held(A, kNow + 1), B, 9, S::held(B, kNow + 5), MergeDecision::Keep},
      {"other at hold end", A, 1, S::held(A, kNow), B, 1, S::held(B, kNow + 5), MergeDecision::Replace},
      {"other after hold, naming another", A, 1, S::held(A, 0), B, 1, S::held(A, 5), MergeDecision::Keep},
      {"other after hold, pinned", A, 1, S::held(A, 0), B, 1, S::pinned(B, 5), MergeDecision::Keep},
      {"other after hold, released", A, 1, S::held(A, 0), B, 1, S::released(), MergeDecision::Keep},
  };
  for (const auto& c : cases) {
    FoldEntry<ReservationAnnouncement> cur{{7, c.cur}, {}, {}, c.cur_pub, c.cur_gen};
    auto cand = test::envelope<ReservationAnnouncement>(3, c.cand_pub, c.cand_gen, {7, c.cand});
    EXPECT_EQ(ReservationFoldKind::merge(&cur, cand), c.want) << c.name;
  }
  EXPECT_EQ(ReservationFoldKind::merge(nullptr, test::envelope<ReservationAnnouncement>(3, A, 1, {7, S::held(B, 0)})),
            MergeDecision::Insert);
  // A wall clock before the epoch reads 0: no take-over.
  clock.set_wall(std::chrono::nanoseconds(-5));
  FoldEntry<ReservationAnnouncement> held{{7, S::held(A, 1)}, {}, {}, A, 1};
  EXPECT_EQ(ReservationFoldKind::merge(&held, test::envelope<ReservationAnnouncement>(3, B, 1, {7, S::held(B, 9)})),
            MergeDecision::Keep);
}

TEST(ReservationMerge, HolderOfThroughTheFold) {
  base::ManualClock clock{std::chrono::microseconds(1'000'000)};
  base::ClockOverride guard(clock);
  auto rt = test::small_runtime();
  auto fold = ReservationFold::create(rt);
  using S = ReservationState;
  EXPECT_EQ(holder_of(*fold, 7), std::nullopt);
  ASSERT_EQ(*fold->apply(test::envelope<ReservationAnnouncement>(3, 1, 1, {7, S::held(1, 1'500'000)})),
            ApplyOutcome::Inserted);
  EXPECT_EQ(*fold->apply(test::envelope<ReservationAnnouncement>(3, 2, 1, {7, S::held(2, 9'000'000)})),
            ApplyOutcome::Unchanged);
  clock.advance(Duration::from_secs(1));
  EXPECT_EQ(holder_of(*fold, 7), 1u);  // hold time passed, still reported
  EXPECT_EQ(*fold->apply(test::envelope<ReservationAnnouncement>(3, 2, 1, {7, S::held(2, 9'000'000)})),
            ApplyOutcome::Replaced);
  EXPECT_EQ(holder_of(*fold, 7), 2u);
  ASSERT_EQ(*fold->apply(test::envelope<ReservationAnnouncement>(3, 2, 2, {7, S::released()})), ApplyOutcome::Replaced);
  EXPECT_EQ(holder_of(*fold, 7), std::nullopt);
  EXPECT_EQ(fold->stats().get(kQueries), 4u);
}

}  // namespace
}  // namespace zav::zura
