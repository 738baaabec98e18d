// The memory model through a real log: fold rules, shared records that
// never change under their holders, decode faults, snapshots and reopens,
// queries against a brute-force reference, tag filters, watches.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "mirvan/memories/fold.h"
#include "mirvan_test_util.h"
#include "support/seed.h"

namespace zav::mirvan {
namespace {

using namespace testing;
using Tags = std::vector<std::string>;

std::map<uint64_t, Memory> values_of(const MemoriesAdapter& m) {
  std::shared_lock lk(m.adapter().state()->mu);
  std::map<uint64_t, Memory> out;
  for (const auto& [id, ref] : m.adapter().state()->value.memories) out.emplace(id, *ref);
  return out;
}

Memory record(uint64_t id, std::string content, Tags tags, std::string source, uint64_t created, uint64_t updated,
              bool pinned) {
  return Memory{id, std::move(content), std::move(tags), std::move(source), created, updated, pinned};
}

std::vector<uint64_t> ids(const MemoryList& l) {
  std::vector<uint64_t> out;
  for (const auto& m : l) out.push_back(m->id);
  return out;
}

class MemoriesTest : public MirvanTest {
 protected:
  void settle(const MemoriesAdapter& m) { fold_through(m.adapter(), m.adapter().file().next_seq() - 1); }
};

TEST_F(MemoriesTest, FoldRules) {
  auto m = open_memories();
  (void)seq_of(m.store(1, "hi", {"a", "b"}, "s", 10));
  (void)seq_of(m.pin(1, 11));
  (void)seq_of(m.pin(1, 12));                       // again: only updated_ns moves
  (void)seq_of(m.store(1, "new", {"c"}, "t", 13));  // keeps created_ns and the pin
  (void)seq_of(m.store(2, "", {"x", "x", ""}, "", 20));  // duplicates and empty tags kept, in order
  (void)seq_of(m.retag(2, {}, 21));                 // an empty list clears the tags
  (void)seq_of(m.unpin(2, 22));                     // unpin of an unpinned memory still moves updated_ns
  (void)seq_of(m.retag(9, {"z"}, 1));               // unknown ids change nothing
  (void)seq_of(m.pin(9, 1));
  (void)seq_of(m.unpin(9, 1));
  (void)seq_of(m.delete_(9));
  (void)seq_of(m.store(3, "c", {}, "", 30));
  (void)seq_of(m.pin(3, 31));
  (void)seq_of(m.delete_(3));
  (void)seq_of(m.store(3, "again", {}, "", 40));   // a fresh, unpinned record
  settle(m);
  const std::map<uint64_t, Memory> want = {
      {1, record(1, "new", {"c"}, "t", 10, 13, true)},
      {2, record(2, "", {}, "", 20, 22, false)},
      {3, record(3, "again", {}, "", 40, 40, false)},
  };
  EXPECT_EQ(values_of(m), want);
  EXPECT_EQ(m.count(), 3u);
  (void)seq_of(m.retag(2, {"x", "x"}, 23));
  settle(m);
  EXPECT_EQ(values_of(m).at(2).tags, (Tags{"x", "x"}));
}

TEST_F(MemoriesTest, HeldResultsNeverChange) {
  auto m = open_memories();
  (void)seq_of(m.store(1, "before", {"old"}, "s", 1));
  settle(m);
  const MemoryList held = m.query().execute();
  ASSERT_EQ(held.size(), 1u);
  (void)seq_of(m.retag(1, {"new"}, 2));
  (void)seq_of(m.store(1, "after", {"new"}, "s", 3));
  (void)seq_of(m.pin(1, 4));
  settle(m);
  EXPECT_EQ(held[0]->tags, (Tags{"old"}));
  EXPECT_EQ(held[0]->content, "before");
  EXPECT_FALSE(held[0]->pinned);
  const MemoryList fresh = m.query().execute();
  EXPECT_EQ(fresh[0]->tags, (Tags{"new"}));
  EXPECT_EQ(fresh[0]->content, "after");
  // Deleting lets the state go; the holder keeps its record.
  (void)seq_of(m.delete_(1));
  settle(m);
  EXPECT_EQ(m.count(), 0u);
  EXPECT_EQ(fresh[0]->content, "after");
}

TEST(MemoriesFold, DecodeFaultsAndNoOps) {
  auto event = [](std::vector<uint8_t> bytes) {
    pelox::PeloxEvent e;
    e.entry.seq = 1;
    e.payload = base::Bytes(std::move(bytes));
    return e;
  };
  auto store_body = [](base::compact::Writer& w) {
    w.u64(1);
    w.str("c");
    w.usize(1);
    w.str("t");
    w.str("s");
    w.u64(5);
  };
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    std::string error;
    size_t after;
  };
  const std::vector<Case> cases = {
      {"code 0x15", make_event(0x15, 1, 0, store_body), "", 0},
      {"code 0x01", make_event(0x01, 1, 0, store_body), "", 0},
      {"extra bytes", make_event(memories_code::kStore, 1, 0, [&](auto& w) {
         store_body(w);
         w.u8(7);
       }),
       "", 1},
      {"store without a body", make_event(memories_code::kStore, 1, 0),
       "decode failed: Hit the end of buffer, expected more data", 0},
      // A count far beyond the input: refused without reserving for it.
      {"tag count past the input", make_event(memories_code::kStore, 1, 0, [](auto& w) {
         w.u64(1);
         w.str("c");
         w.usize(uint64_t{1} << 62);
         w.str("t");
       }),
       "decode failed: Hit the end of buffer, expected more data", 0},
      {"retag count past the input", make_event(memories_code::kRetag, 1, 0, [](auto& w) {
         w.u64(1);
         w.usize(3);
         w.str("a");
       }),
       "decode failed: Hit the end of buffer, expected more data", 0},
      {"23 bytes", std::vector<uint8_t>(23, 0), "decode failed: memories payload too short: 23 bytes (need >= 24)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoriesState s;
    auto r = MemoriesFold().apply(event(c.bytes), s);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(s.memories.size(), c.after);
  }
}

TEST_F(MemoriesTest, SnapshotBytesAndReopens) {
  auto m = open_memories(4);
  EXPECT_EQ(m.snapshot(), (ModelSnapshot{hex_bytes("00 01 00"), std::nullopt}));
  (void)seq_of(m.store(1, "hi", {"a"}, "s", 1000));
  settle(m);
  EXPECT_EQ(m.snapshot(), (ModelSnapshot{hex_bytes("01 10 01 01 01 02 68 69 01 01 61 01 73 e8 07 e8 07 00"), 0u}));

  const uint64_t seed = zav::testing::test_seed();
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 300; ++i) {
    const uint64_t id = rng() % 40;
    switch (rng() % 5) {
      case 0: (void)seq_of(m.store(id, "c" + std::to_string(rng() % 100), {"t" + std::to_string(rng() % 3)}, "s", rng() % 999)); break;
      case 1: (void)seq_of(m.retag(id, {"a", "b"}, rng() % 999)); break;
      case 2: (void)seq_of(m.pin(id, rng() % 999)); break;
      case 3: (void)seq_of(m.unpin(id, rng() % 999)); break;
      default: (void)seq_of(m.delete_(id)); break;
    }
  }
  settle(m);
  const auto snap = m.snapshot();
  const auto want = values_of(m);
  m.close();
  auto from_snapshot = must(run(MemoriesAdapter::open_from_snapshot_with_config(pelox_, 4, snap.state_bytes,
                                                                                snap.last_seq, memory())));
  EXPECT_EQ(values_of(from_snapshot), want);
  auto from_log = open_memories(4);
  EXPECT_EQ(values_of(from_log), want);
  EXPECT_EQ(from_log.adapter().next_origin_seq(), from_snapshot.adapter().next_origin_seq());

  // pinned must be 0 or 1.
  auto bad = run(MemoriesAdapter::open_from_snapshot_with_config(
      pelox_, 4, hex_bytes("01 10 01 01 01 02 68 69 01 01 61 01 73 e8 07 e8 07 02"), std::nullopt, memory()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "pelox: encode failed: deserialize snapshot: Found a bool that wasn't 0 or 1");
  auto unwrap = run(MemoriesAdapter::open_from_snapshot_with_config(pelox_, 4, hex_bytes("80"), std::nullopt, memory()));
  ASSERT_FALSE(unwrap);
  EXPECT_EQ(unwrap.error().to_string(),
            "pelox: encode failed: memories snapshot unwrap: Hit the end of buffer, expected more data");
}

TEST_F(MemoriesTest, TagAndFieldFilters) {
  auto m = open_memories();
  (void)seq_of(m.store(1, "Hello World", {"work"}, "mail", 10));
  (void)seq_of(m.store(2, "x", {"a"}, "", 20));
  (void)seq_of(m.store(3, "y", {"a", "b"}, "chat", 30));
  (void)seq_of(m.store(4, "z", {"b", "c"}, "chat", 40));
  (void)seq_of(m.store(5, "w", {}, "", 50));
  (void)seq_of(m.pin(3, 31));
  settle(m);
  struct Case {
    std::string what;
    std::function<void(MemoriesQuery&)> set;
    std::vector<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"tag is case-sensitive", [](auto& q) { q.tag("Work"); }, {}},
      {"tag", [](auto& q) { q.tag("work"); }, {1}},
      {"empty any and all select untagged too", [](auto& q) { q.any_tag({}).all_tags({}); }, {1, 2, 3, 4, 5}},
      {"any_tag", [](auto& q) { q.any_tag({"a", "b"}); }, {2, 3, 4}},
      {"all_tags", [](auto& q) { q.all_tags({"a", "b"}); }, {3}},
      {"all three", [](auto& q) { q.any_tag({"a", "b"}).all_tags({"b"}).tag("c"); }, {4}},
      {"empty source", [](auto& q) { q.source(""); }, {2, 5}},
      {"source", [](auto& q) { q.source("chat"); }, {3, 4}},
      {"pinned false", [](auto& q) { q.pinned(false); }, {1, 2, 4, 5}},
      {"pinned true", [](auto& q) { q.pinned(true); }, {3}},
      {"content needle", [](auto& q) { q.content_contains("WORLD"); }, {1}},
      {"empty ids", [](auto& q) { q.ids({}).pinned(false); }, {}},
      {"ids", [](auto& q) { q.ids({2, 5, 9}); }, {2, 5}},
      {"inclusive created bounds", [](auto& q) { q.created_after_ns(20).created_before_ns(40); }, {2, 3, 4}},
      {"updated bounds", [](auto& q) { q.updated_after_ns(31).updated_before_ns(31); }, {3}},
      {"crossed bounds", [](auto& q) { q.created_after_ns(41).created_before_ns(40); }, {}},
      {"limit after order", [](auto& q) { q.order_by(ResultOrder::CreatedDesc).limit(2); }, {5, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto q = m.query();
    c.set(q);
    auto got = ids(q.execute());
    if (!q.spec().order_by) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

bool brute_matches(const MemoriesFilterSpec& f, const Memory& m) {
  auto has = [&m](const std::string& t) { return std::count(m.tags.begin(), m.tags.end(), t) > 0; };
  if (f.ids && !f.ids->contains(m.id)) return false;
  if (f.source && m.source != *f.source) return false;
  if (f.tag && !has(*f.tag)) return false;
  if (f.any_tag && !f.any_tag->empty()) {
    bool any = false;
    for (const auto& t : *f.any_tag) any = any || has(t);
    if (!any) return false;
  }
  if (f.all_tags) {
    for (const auto& t : *f.all_tags) {
      if (!has(t)) return false;
    }
  }
  if (f.pinned && m.pinned != *f.pinned) return false;
  if (f.created_after_ns && m.created_ns < *f.created_after_ns) return false;
  if (f.created_before_ns && m.created_ns > *f.created_before_ns) return false;
  if (f.updated_after_ns && m.updated_ns < *f.updated_after_ns) return false;
  if (f.updated_before_ns && m.updated_ns > *f.updated_before_ns) return false;
  return true;
}

TEST_F(MemoriesTest, QueriesAgreeWithBruteForce) {
  const uint64_t seed = zav::testing::test_seed();
  std::mt19937_64 rng(seed);
  auto m = open_memories();
  const Tags vocab = {"a", "b", "c", "d"};
  auto some_tags = [&] {
    Tags t;
    for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) t.push_back(vocab[rng() % vocab.size()]);
    return t;
  };
  for (uint64_t id = 0; id < 150; ++id) {
    (void)seq_of(m.store(id, "c", some_tags(), rng() % 2 ? "x" : "y", rng() % 60));
    if (rng() % 3 == 0) (void)seq_of(m.pin(id, rng() % 60));
  }
  settle(m);
  const auto state = values_of(m);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto q = m.query();
    if (rng() % 4 == 0) q.source(rng() % 2 ? "x" : "y");
    if (rng() % 3 == 0) q.tag(vocab[rng() % vocab.size()]);
    if (rng() % 3 == 0) q.any_tag(some_tags());
    if (rng() % 3 == 0) q.all_tags(some_tags());
    if (rng() % 3 == 0) q.pinned(rng() % 2);
    if (rng() % 4 == 0) q.created_after_ns(rng() % 60);
    if (rng() % 4 == 0) q.updated_before_ns(rng() % 60);
    const auto order = static_cast<ResultOrder>(rng() % 6);
    q.order_by(order);
    std::optional<size_t> limit;
    if (rng() % 3 == 0) {
      limit = rng() % 25;
      q.limit(*limit);
    }
    const MemoryList got = q.execute();
    std::vector<const Memory*> want;
    for (const auto& [id, mem] : state) {
      if (brute_matches(q.spec(), mem)) want.push_back(&mem);
    }
    EXPECT_EQ(got.size(), limit ? std::min(*limit, want.size()) : want.size());
    auto key = [order](const Memory& x) {
      switch (order) {
        case ResultOrder::IdAsc:
        case ResultOrder::IdDesc: return x.id;
        case ResultOrder::CreatedAsc:
        case ResultOrder::CreatedDesc: return x.created_ns;
        default: return x.updated_ns;
      }
    };
    std::vector<uint64_t> want_keys, got_keys;
    for (const Memory* w : want) want_keys.push_back(key(*w));
    std::sort(want_keys.begin(), want_keys.end());
    if (order == ResultOrder::IdDesc || order == ResultOrder::CreatedDesc || order == ResultOrder::UpdatedDesc) {
      std::reverse(want_keys.begin(), want_keys.end());
    }
    for (const auto& g : got) {
      EXPECT_TRUE(brute_matches(q.spec(), *g));
      got_keys.push_back(key(*g));
    }
    want_keys.resize(got_keys.size());
    EXPECT_EQ(got_keys, want_keys);
  }
}

class MemoriesWatchTest : public MemoriesTest {
 protected:
  MemoryList next(MemoriesStream& s) {
    auto item = run(s.next());
    if (!item) throw std::runtime_error("stream ended");
    return *item;
  }
  bool quiet(MemoriesStream& s) { return !finishes_within(rt_, s.next(), 60); }
};

TEST_F(MemoriesWatchTest, PinnedFilterFollowsPins) {
  auto m = open_memories();
  (void)seq_of(m.store(2, "b", {}, "", 1));
  (void)seq_of(m.store(1, "a", {}, "", 1));
  settle(m);
  auto w = m.watch();
  w.pinned(true);
  auto s = w.stream();
  EXPECT_TRUE(next(s).empty());
  (void)seq_of(m.pin(2, 2));
  EXPECT_EQ(ids(next(s)), (std::vector<uint64_t>{2}));
  (void)seq_of(m.pin(1, 3));
  EXPECT_EQ(ids(next(s)), (std::vector<uint64_t>{1, 2}));
  // Pinning a listed memory again changes its updated_ns: one emission.
  (void)seq_of(m.pin(1, 4));
  const MemoryList l = next(s);
  EXPECT_EQ(l[0]->updated_ns, 4u);
  // A retag of an unpinned memory is outside the filter: nothing.
  (void)seq_of(m.unpin(2, 5));
  EXPECT_EQ(ids(next(s)), (std::vector<uint64_t>{1}));
  (void)seq_of(m.retag(2, {"x"}, 6));
  settle(m);
  EXPECT_TRUE(quiet(s));
  // Lists already received keep their records.
  (void)seq_of(m.store(1, "changed", {}, "", 7));
  EXPECT_EQ(next(s)[0]->content, "changed");
  EXPECT_EQ(l[0]->content, "a");
}

TEST_F(MemoriesWatchTest, SnapshotAndWatchSkipsTheSnapshotAndEndsOnDrop) {
  auto m = open_memories();
  (void)seq_of(m.store(1, "a", {}, "", 1));
  settle(m);
  const auto baseline = m.adapter().state().use_count();
  {
    auto [now, s] = m.snapshot_and_watch(m.watch());
    EXPECT_EQ(ids(now), (std::vector<uint64_t>{1}));
    EXPECT_TRUE(quiet(s));
    (void)seq_of(m.store(2, "b", {}, "", 2));
    EXPECT_EQ(ids(next(s)), (std::vector<uint64_t>{1, 2}));
  }
  EXPECT_TRUE(eventually([&] { return m.adapter().state().use_count() == baseline; }));
}

}  // namespace
}  // namespace zav::mirvan
