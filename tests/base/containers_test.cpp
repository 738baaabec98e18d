#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/lru.h"
#include "base/once_cell.h"
#include "base/sharded_map.h"
#include "base/sharded_set.h"
#include "base/slot.h"
#include "base/striped_counter.h"

namespace zav::base {
namespace {

// Seeds for the randomised tests: fixed, printed, so a failure replays.
uint64_t test_seed(uint64_t salt) {
  uint64_t seed = 0x5eed'0000 + salt;
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  return seed;
}

constexpr int kThreads = 4;

// ---------------------------------------------------------------- ShardedMap

TEST(ShardedMap, ShardCountIsAPowerOfTwo) {
  struct Case {
    std::size_t asked, got;
  };
  for (Case c : {Case{0, 1}, Case{1, 1}, Case{3, 4}, Case{64, 64}, Case{65, 128},
                 Case{std::size_t{1} << 40, std::size_t{1} << 16}}) {
    ShardedMap<int, int> m(c.asked);
    EXPECT_EQ(m.shard_count(), c.got) << c.asked;
  }
  ShardedMap<int, int> d;
  EXPECT_TRUE(std::has_single_bit(d.shard_count()));
}

TEST(ShardedMap, SingleKeyOperations) {
  ShardedMap<std::string, int> m(4);
  EXPECT_TRUE(m.insert("a", 1));
  EXPECT_FALSE(m.insert("a", 2)) << "insert keeps the first value";
  EXPECT_EQ(m.get("a"), 1);
  EXPECT_EQ(m.get(std::string_view("a")), 1) << "lookup by view, no string built";
  EXPECT_EQ(m.get("b"), std::nullopt);

  EXPECT_EQ(m.insert_or_assign("a", 3), 1);
  EXPECT_EQ(m.insert_or_assign("b", 4), std::nullopt);
  EXPECT_EQ(m.get("a"), 3);

  EXPECT_EQ(m.read("a", [](const int& v) { return v * 10; }), 30);
  EXPECT_EQ(m.read("zz", [](const int& v) { return v; }), std::nullopt);
  EXPECT_FALSE(m.read("zz", [](const int&) {}));

  EXPECT_EQ(m.remove_if("a", [](const int& v) { return v == 99; }), std::nullopt);
  EXPECT_TRUE(m.contains("a"));
  EXPECT_EQ(m.remove_if("a", [](const int& v) { return v == 3; }), 3);
  EXPECT_FALSE(m.contains("a"));
  EXPECT_EQ(m.remove("b"), 4);
  EXPECT_EQ(m.remove("b"), std::nullopt);
  EXPECT_TRUE(m.empty());
}

TEST(ShardedMap, UpsertAndGetOrInsertMakeOnlyWhenAbsent) {
  ShardedMap<int, std::string> m(2);
  int makes = 0;
  auto make = [&] {
    ++makes;
    return std::string("x");
  };
  EXPECT_EQ(m.get_or_insert_with(1, make), "x");
  EXPECT_EQ(m.get_or_insert_with(1, make), "x");
  EXPECT_EQ(makes, 1);
  std::size_t len = m.upsert(1, make, [](std::string& v) {
    v += "y";
    return v.size();
  });
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(makes, 1);
  m.upsert(2, make, [](std::string& v) { v += "z"; });
  EXPECT_EQ(makes, 2);
  EXPECT_EQ(m.get(2), "xz");
}

TEST(ShardedMap, ComputeInsertsChangesAndErases) {
  ShardedMap<std::string, int> m(4);
  // Absent and left absent: nothing is stored.
  EXPECT_FALSE(m.compute("k", [](std::optional<int>& v) { return v.has_value(); }));
  EXPECT_FALSE(m.contains("k"));
  // Absent, then set.
  m.compute(std::string_view("k"), [](std::optional<int>& v) { v = 1; });
  EXPECT_EQ(m.get("k"), 1);
  // Present, changed.
  int seen = m.compute("k", [](std::optional<int>& v) {
    int old = *v;
    *v += 5;
    return old;
  });
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(m.get("k"), 6);
  // Present, reset: erased.
  m.compute("k", [](std::optional<int>& v) { v.reset(); });
  EXPECT_FALSE(m.contains("k"));
  EXPECT_EQ(m.size(), 0u);
}

TEST(ShardedMap, WholeMapVisits) {
  ShardedMap<int, int> m(8);
  for (int i = 0; i < 100; ++i) m.insert(i, i * i);
  EXPECT_EQ(m.size(), 100u);
  std::map<int, int> seen;
  m.for_each([&](const int& k, const int& v) { seen[k] = v; });
  ASSERT_EQ(seen.size(), 100u);
  EXPECT_EQ(seen[9], 81);

  m.retain([](const int& k, int& v) {
    v += 1;
    return k % 2 == 0;
  });
  EXPECT_EQ(m.size(), 50u);
  EXPECT_EQ(m.get(4), 17) << "retain may change the entries it keeps";
  EXPECT_FALSE(m.contains(5));
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(m.insert(4, 0)) << "usable after clear";
}

// Each thread owns the keys k with k % kThreads == t and mirrors its writes
// in a std::map; a reader checks every value it sees while they run.
TEST(ShardedMap, ConcurrentStressMatchesReference) {
  const uint64_t seed = test_seed(1);
  constexpr int kKeys = 512, kOps = 20'000;
  ShardedMap<int, int64_t> m(8);
  std::vector<std::map<int, int64_t>> refs(kThreads);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};

  // A value always encodes its key, so a torn or misplaced value shows.
  auto val = [](int key, int64_t n) { return n * kKeys + key; };
  auto ok = [](int key, int64_t v) { return ((v % kKeys) + kKeys) % kKeys == key; };

  std::thread reader([&] {
    while (!done.load()) {
      m.for_each([&](const int& k, const int64_t& v) {
        if (!ok(k, v)) bad.fetch_add(1);
      });
      for (int k = 0; k < kKeys; k += 7) {
        if (auto v = m.get(k); v && !ok(k, *v)) bad.fetch_add(1);
      }
      (void)m.size();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::mt19937_64 rng(seed + t);
      auto& ref = refs[t];
      for (int i = 0; i < kOps; ++i) {
        int key = static_cast<int>(rng() % (kKeys / kThreads)) * kThreads + t;
        int64_t n = static_cast<int64_t>(rng() % 1000);
        switch (rng() % 6) {
          case 0:
            if (m.insert(key, val(key, n)) != !ref.contains(key)) bad.fetch_add(1);
            ref.try_emplace(key, val(key, n));
            break;
          case 1: {
            auto old = m.insert_or_assign(key, val(key, n));
            auto it = ref.find(key);
            if (old.has_value() != (it != ref.end()) || (old && *old != it->second))
              bad.fetch_add(1);
            ref[key] = val(key, n);
            break;
          }
          case 2: {
            auto old = m.remove(key);
            if (old.has_value() != ref.contains(key)) bad.fetch_add(1);
            ref.erase(key);
            break;
          }
          case 3:
            m.compute(key, [&](std::optional<int64_t>& v) {
              if (v) *v += kKeys;
              else v = val(key, n);
            });
            if (auto it = ref.find(key); it != ref.end()) it->second += kKeys;
            else ref[key] = val(key, n);
            break;
          case 4:
            m.remove_if(key, [&](const int64_t& v) { return v < 500 * kKeys; });
            if (auto it = ref.find(key); it != ref.end() && it->second < 500 * kKeys) ref.erase(it);
            break;
          default:
            if (m.get(key) != (ref.contains(key) ? std::optional(ref[key]) : std::nullopt))
              bad.fetch_add(1);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();

  EXPECT_EQ(bad.load(), 0);
  std::map<int, int64_t> all, got;
  for (auto& r : refs) all.insert(r.begin(), r.end());
  m.for_each([&](const int& k, const int64_t& v) { got[k] = v; });
  EXPECT_EQ(got, all);
  EXPECT_EQ(m.size(), all.size());
}

// Increments of shared keys from every thread at once lose nothing.
TEST(ShardedMap, ConcurrentUpsertsOnSharedKeysLoseNothing) {
  constexpr int kKeys = 8, kOps = 5'000;
  ShardedMap<int, int> m(4);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        m.upsert((i + t) % kKeys, [] { return 0; }, [](int& v) { ++v; });
      }
    });
  }
  for (auto& t : ts) t.join();
  int total = 0;
  m.for_each([&](const int&, const int& v) { total += v; });
  EXPECT_EQ(total, kThreads * kOps);
}

TEST(ShardedMap, RacingGetOrInsertAgreesOnOneValue) {
  ShardedMap<int, std::shared_ptr<int>> m(2);
  std::atomic<int> makes{0};
  std::vector<std::shared_ptr<int>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      got[t] = m.get_or_insert_with(7, [&] {
        makes.fetch_add(1);
        return std::make_shared<int>(t);
      });
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(makes.load(), 1);
  for (auto& p : got) EXPECT_EQ(p, got[0]);
}

// ---------------------------------------------------------------- ShardedSet

TEST(ShardedSet, OperationsAndConcurrentStress) {
  ShardedSet<std::string> s(4);
  EXPECT_TRUE(s.insert("a"));
  EXPECT_FALSE(s.insert("a"));
  EXPECT_TRUE(s.contains(std::string_view("a")));
  EXPECT_TRUE(s.remove("a"));
  EXPECT_FALSE(s.remove("a"));

  const uint64_t seed = test_seed(2);
  constexpr int kKeys = 256, kOps = 20'000;
  ShardedSet<int> set(8);
  std::vector<std::set<int>> refs(kThreads);
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937_64 rng(seed + t);
      for (int i = 0; i < kOps; ++i) {
        int key = static_cast<int>(rng() % (kKeys / kThreads)) * kThreads + t;
        switch (rng() % 3) {
          case 0:
            if (set.insert(key) != refs[t].insert(key).second) bad.fetch_add(1);
            break;
          case 1:
            if (set.remove(key) != (refs[t].erase(key) == 1)) bad.fetch_add(1);
            break;
          default:
            if (set.contains(key) != refs[t].contains(key)) bad.fetch_add(1);
        }
        if (i % 1000 == 0) (void)set.size();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  std::set<int> all, got;
  for (auto& r : refs) all.insert(r.begin(), r.end());
  set.for_each([&](const int& k) { got.insert(k); });
  EXPECT_EQ(got, all);

  set.retain([](const int& k) { return k < 10; });
  got.clear();
  set.for_each([&](const int& k) { got.insert(k); });
  std::set<int> small;
  for (int k : all)
    if (k < 10) small.insert(k);
  EXPECT_EQ(got, small);
  set.clear();
  EXPECT_TRUE(set.empty());
}

// ---------------------------------------------------------------------- Slot

TEST(Slot, Operations) {
  Slot<int> s;
  EXPECT_EQ(s.load(), nullptr);
  EXPECT_FALSE(s.is_set());
  auto one = std::make_shared<int>(1);
  s.store(one);
  EXPECT_EQ(s.load(), one);

  auto two = std::make_shared<int>(2);
  EXPECT_EQ(s.exchange(two), one);

  std::shared_ptr<int> expected = one;  // stale
  EXPECT_FALSE(s.compare_exchange(expected, std::make_shared<int>(3)));
  EXPECT_EQ(expected, two) << "a failed exchange reports the current value";
  EXPECT_TRUE(s.compare_exchange(expected, one));
  EXPECT_EQ(s.load(), one);

  EXPECT_EQ(s.take(), one);
  EXPECT_EQ(s.load(), nullptr);
  s.store(two);
  s.clear();
  EXPECT_FALSE(s.is_set());
  EXPECT_EQ(one.use_count(), 1) << "the slot keeps no hidden reference";
}

// Readers keep whole, live objects while writers replace them; every object
// is destroyed exactly once by the end.
TEST(Slot, ConcurrentSwapsKeepObjectsWholeAndFreeThem) {
  struct Pair {
    std::atomic<int>* live;
    int a, b;
    Pair(std::atomic<int>* l, int v) : live(l), a(v), b(-v) { live->fetch_add(1); }
    ~Pair() { live->fetch_sub(1); }
  };
  std::atomic<int> live{0};
  std::atomic<int> bad{0};
  {
    Slot<Pair> slot(std::make_shared<Pair>(&live, 0));
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 1; i <= 5'000; ++i) {
          if (t % 2 == 0) {
            auto cur = slot.load();
            if (cur && cur->a != -cur->b) bad.fetch_add(1);
            if (i % 100 == 0) {
              auto desired = std::make_shared<Pair>(&live, i);
              (void)slot.compare_exchange(cur, desired);
            }
          } else if (i % 3 == 0) {
            slot.take();
          } else {
            slot.exchange(std::make_shared<Pair>(&live, i));
          }
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(live.load(), 0);
}

// ------------------------------------------------------------------ OnceCell

TEST(OnceCell, SetOnce) {
  OnceCell<std::string> c;
  EXPECT_EQ(c.get(), nullptr);
  EXPECT_TRUE(c.set("first"));
  EXPECT_FALSE(c.set("second"));
  ASSERT_NE(c.get(), nullptr);
  EXPECT_EQ(*c.get(), "first");
  EXPECT_EQ(c.get_or_init([] { return std::string("third"); }), "first");
}

TEST(OnceCell, FailedInitialiserLeavesTheCellEmpty) {
  OnceCell<int> c;
  EXPECT_THROW(c.get_or_init([]() -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(c.get(), nullptr);
  EXPECT_EQ(c.get_or_init([] { return 5; }), 5);
}

TEST(OnceCell, RacingInitialisersRunOnceAndAllSeeOneValue) {
  for (int round = 0; round < 50; ++round) {
    OnceCell<std::vector<int>> c;
    std::atomic<int> runs{0}, wins{0};
    std::vector<const std::vector<int>*> seen(kThreads);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        if (t == 0) {
          if (c.set(std::vector<int>{t})) wins.fetch_add(1);
          seen[t] = c.get();  // a losing set returns only once a value is readable
        } else {
          seen[t] = &c.get_or_init([&] {
            runs.fetch_add(1);
            wins.fetch_add(1);
            return std::vector<int>(100, t);
          });
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_LE(runs.load(), 1);
    for (auto* p : seen) EXPECT_EQ(p, c.get());
  }
}

// ----------------------------------------------------------------------- Lru

// The plain reference: a list from most to least recently used.
class RefLru {
 public:
  explicit RefLru(std::size_t cap) : cap_(cap) {}
  std::optional<int> get(int k) {
    for (auto it = l_.begin(); it != l_.end(); ++it) {
      if (it->first == k) {
        l_.splice(l_.begin(), l_, it);
        return it->second;
      }
    }
    return std::nullopt;
  }
  std::optional<std::pair<int, int>> put(int k, int v) {
    if (cap_ == 0) return std::pair(k, v);
    if (get(k)) {
      l_.front().second = v;
      return std::nullopt;
    }
    std::optional<std::pair<int, int>> ev;
    if (l_.size() == cap_) {
      ev = l_.back();
      l_.pop_back();
    }
    l_.emplace_front(k, v);
    return ev;
  }
  std::optional<int> remove(int k) {
    for (auto it = l_.begin(); it != l_.end(); ++it) {
      if (it->first == k) {
        int v = it->second;
        l_.erase(it);
        return v;
      }
    }
    return std::nullopt;
  }
  std::size_t len() const { return l_.size(); }

 private:
  std::size_t cap_;
  std::list<std::pair<int, int>> l_;
};

TEST(Lru, RecencyDecidesEviction) {
  Lru<int, std::string> lru(3);
  lru.put(1, "a");
  lru.put(2, "b");
  lru.put(3, "c");
  ASSERT_NE(lru.get(1), nullptr) << "a get saves 1 from the next eviction";
  auto ev = lru.put(4, "d");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->first, 2);
  EXPECT_EQ(ev->second, "b");
  EXPECT_EQ(lru.put(3, "C"), std::nullopt) << "replacing an entry evicts nothing";
  EXPECT_EQ(*lru.get(3), "C");
  EXPECT_EQ(lru.put(5, "e")->first, 1) << "replacing made 3 recent, so 1 goes";
  EXPECT_EQ(lru.len(), 3u);
  EXPECT_EQ(lru.remove(4), "d");
  EXPECT_EQ(lru.remove(4), std::nullopt);
  EXPECT_EQ(lru.put(6, "f"), std::nullopt) << "a removed entry frees its place";
  EXPECT_EQ(lru.len(), 3u);

  Lru<int, int> none(0);
  EXPECT_EQ(none.put(1, 1)->first, 1);
  EXPECT_EQ(none.len(), 0u);
  EXPECT_EQ(none.get(1), nullptr);
}

TEST(Lru, RandomOperationsMatchReference) {
  const uint64_t seed = test_seed(3);
  for (std::size_t cap : {1u, 2u, 7u, 64u}) {
    std::mt19937_64 rng(seed + cap);
    Lru<int, int> lru(cap);
    RefLru ref(cap);
    for (int i = 0; i < 20'000; ++i) {
      int k = static_cast<int>(rng() % (cap * 2 + 3));
      int v = static_cast<int>(rng() % 1000);
      switch (rng() % 3) {
        case 0: {
          int* got = lru.get(k);
          auto want = ref.get(k);
          ASSERT_EQ(got ? std::optional(*got) : std::nullopt, want) << "cap " << cap << " op " << i;
          break;
        }
        case 1:
          ASSERT_EQ(lru.put(k, v), ref.put(k, v)) << "cap " << cap << " op " << i;
          break;
        default:
          ASSERT_EQ(lru.remove(k), ref.remove(k)) << "cap " << cap << " op " << i;
      }
      ASSERT_EQ(lru.len(), ref.len());
    }
  }
}

TEST(SyncLru, ConcurrentUseStaysBoundedAndConsistent) {
  constexpr std::size_t kCap = 32;
  SyncLru<int, std::shared_ptr<const int>> lru(kCap);
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937_64 rng(test_seed(10 + t));
      for (int i = 0; i < 10'000; ++i) {
        int k = static_cast<int>(rng() % 100);
        switch (rng() % 3) {
          case 0: lru.put(k, std::make_shared<const int>(k * 3)); break;
          case 1:
            if (auto v = lru.get(k); v && **v != k * 3) bad.fetch_add(1);
            break;
          default: lru.remove(k);
        }
        if (lru.len() > kCap) bad.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// ------------------------------------------------------------ StripedCounter

TEST(StripedCounter, StripesHaveTheirOwnLines) {
  static_assert(sizeof(StripedCounter<32>) == 32 * kCacheLine);
  static_assert(alignof(StripedCounter<32>) == kCacheLine);
  std::size_t a = 0, b = 0;
  std::thread([&] { a = StripedCounter<32>::stripe(); }).join();
  std::thread([&] { b = StripedCounter<32>::stripe(); }).join();
  EXPECT_NE(a, b) << "two new threads in a row get different stripes";
  std::size_t mine = StripedCounter<32>::stripe();
  EXPECT_EQ(StripedCounter<32>::stripe(), mine) << "a thread keeps its stripe";
  EXPECT_EQ(StripedCounter<8>::stripe(), mine % 8) << "one choice for every counter";
}

TEST(StripedCounter, ConcurrentCountsBalanceAndSumSaturates) {
  StripedCounter<32> in_flight;
  StripedCounter<32> total;
  std::atomic<int> negative{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) {
        in_flight.add();
        total.add(2);
        if (in_flight.sum() == 0) negative.fetch_add(1);  // our own add is in it
        in_flight.sub();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(negative.load(), 0);
  EXPECT_EQ(in_flight.sum(), 0u);
  EXPECT_EQ(total.sum(), 8u * 10'000 * 2);

  StripedCounter<4> big;
  big.add_at(0, UINT64_MAX - 1);
  big.add_at(1, 5);
  EXPECT_EQ(big.sum(), UINT64_MAX);
  big.sub_at(1, 5);
  EXPECT_EQ(big.sum(), UINT64_MAX - 1);
}

}  // namespace
}  // namespace zav::base
