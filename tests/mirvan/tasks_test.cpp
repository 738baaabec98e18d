// The task model through a real log: fold rules, decode faults, snapshots
// and reopens, queries against a brute-force reference, needles, watches.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "mirvan/tasks/fold.h"
#include "mirvan_test_util.h"
#include "support/seed.h"

namespace zav::mirvan {
namespace {

using namespace testing;

TasksState state_of(const TasksAdapter& t) {
  std::shared_lock lk(t.adapter().state()->mu);
  return t.adapter().state()->value;
}

Task task(uint64_t id, std::string title, TaskStatus s, uint64_t created, uint64_t updated) {
  return Task{id, std::move(title), s, created, updated};
}

class TasksTest : public MirvanTest {
 protected:
  void settle(const TasksAdapter& t) { fold_through(t.adapter(), t.adapter().file().next_seq() - 1); }
};

TEST_F(TasksTest, FoldRules) {
  auto t = open_tasks();
  (void)seq_of(t.create(1, "a", 10));
  (void)seq_of(t.create(2, "", 11));       // an empty title is kept
  (void)seq_of(t.complete(1, 12));
  (void)seq_of(t.complete(1, 13));         // again: only updated_ns moves
  (void)seq_of(t.rename(1, "b", 5));       // a completed task stays completed; no time order checked
  (void)seq_of(t.rename(9, "x", 1));       // unknown ids change nothing
  (void)seq_of(t.complete(9, 1));
  (void)seq_of(t.delete_(9));
  (void)seq_of(t.create(3, "c", 20));
  (void)seq_of(t.complete(3, 21));
  (void)seq_of(t.create(3, "c2", 30));     // create replaces the record in full
  (void)seq_of(t.create(4, "d", 40));
  (void)seq_of(t.delete_(4));
  settle(t);
  TasksState want;
  want.tasks[1] = task(1, "b", TaskStatus::Completed, 10, 5);
  want.tasks[2] = task(2, "", TaskStatus::Pending, 11, 11);
  want.tasks[3] = task(3, "c2", TaskStatus::Pending, 30, 30);
  EXPECT_EQ(state_of(t), want);
}

TEST(TasksFold, DecodeFaultsAndNoOps) {
  auto event = [](std::vector<uint8_t> bytes) {
    pelox::PeloxEvent e;
    e.entry.seq = 7;
    e.payload = base::Bytes(std::move(bytes));
    return e;
  };
  auto create_body = [](base::compact::Writer& w) {
    w.u64(1);
    w.str("t");
    w.u64(2);
  };
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    std::string error;  // empty: applied
    size_t tasks_after;
  };
  auto with_extra = make_event(tasks_code::kCreate, 1, 0, [&](base::compact::Writer& w) {
    create_body(w);
    w.u8(0xFF);
    w.u8(0x00);
  });
  const std::vector<Case> cases = {
      {"code 0", make_event(0, 1, 0, create_body), "", 0},
      {"code 5", make_event(5, 1, 0, create_body), "", 0},
      {"code 255", make_event(255, 1, 0), "", 0},
      {"extra bytes after the body", with_extra, "", 1},
      {"create without a body", make_event(tasks_code::kCreate, 1, 0),
       "decode failed: Hit the end of buffer, expected more data", 0},
      {"title not UTF-8",
       make_event(tasks_code::kCreate, 1, 0,
                  [](auto& w) {
                    w.u64(1);
                    w.bytes(std::vector<uint8_t>{0xC3, 0x28});
                    w.u64(2);
                  }),
       "decode failed: Tried to parse invalid utf-8", 0},
      {"unterminated varint", make_event(tasks_code::kDelete, 1, 0, [](auto& w) {
         for (int i = 0; i < 10; ++i) w.u8(0xFF);
       }),
       "decode failed: Found a varint that didn't terminate. Is the usize too big for this platform?", 0},
      {"23 bytes", std::vector<uint8_t>(23, 0), "decode failed: tasks payload too short: 23 bytes (need >= 24)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TasksState s;
    auto r = TasksFold().apply(event(c.bytes), s);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(s.tasks.size(), c.tasks_after);
  }
}

TEST_F(TasksTest, SnapshotsReopenToTheSameState) {
  auto t = open_tasks(9);
  const ModelSnapshot empty = t.snapshot();
  EXPECT_EQ(empty.state_bytes, hex_bytes("00 01 00"));
  EXPECT_EQ(empty.last_seq, std::nullopt);

  const uint64_t seed = zav::testing::test_seed();
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 400; ++i) {
    const uint64_t id = rng() % 60;
    switch (rng() % 4) {
      case 0: (void)seq_of(t.create(id, "t" + std::to_string(rng() % 1000), rng() % 10000)); break;
      case 1: (void)seq_of(t.rename(id, "r" + std::to_string(rng() % 1000), rng() % 10000)); break;
      case 2: (void)seq_of(t.complete(id, rng() % 10000)); break;
      default: (void)seq_of(t.delete_(id)); break;
    }
  }
  settle(t);
  const ModelSnapshot snap = t.snapshot();
  EXPECT_EQ(snap.last_seq, 399u);
  const TasksState want = state_of(t);
  t.close();
  auto from_snapshot = must(run(TasksAdapter::open_from_snapshot_with_config(pelox_, 9, snap.state_bytes,
                                                                             snap.last_seq, memory())));
  EXPECT_EQ(state_of(from_snapshot), want);
  EXPECT_EQ(from_snapshot.adapter().next_origin_seq(), 400u);
  auto from_log = open_tasks(9);
  EXPECT_EQ(state_of(from_log), want);
  EXPECT_EQ(from_log.adapter().next_origin_seq(), 400u);
}

TEST_F(TasksTest, SnapshotDecodeFaults) {
  struct Case {
    std::string what;
    std::string hex;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", "", "pelox: encode failed: tasks snapshot unwrap: Hit the end of buffer, expected more data"},
      {"length past the end", "00 05 00", "pelox: encode failed: tasks snapshot unwrap: Hit the end of buffer, expected more data"},
      {"status 2", "00 07 01 01 01 00 02 01 01",
       "pelox: encode failed: deserialize snapshot: Found an unknown enum variant or an invalid value"},
      {"count past the entries", "00 02 05 01",
       "pelox: encode failed: deserialize snapshot: Hit the end of buffer, expected more data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run(TasksAdapter::open_from_snapshot_with_config(pelox_, 1, hex_bytes(c.hex), std::nullopt, memory()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // A repeated key keeps its last entry; key and stored id are not compared.
  auto r = run(TasksAdapter::open_from_snapshot_with_config(
      pelox_, 1, hex_bytes("05 0f 02 01 01 01 61 00 01 01 01 02 01 62 01 02 02"), std::nullopt, memory()));
  ASSERT_TRUE(r) << r.error().to_string();
  const TasksState s = state_of(*r);
  ASSERT_EQ(s.tasks.size(), 1u);
  EXPECT_EQ(s.tasks.at(1), task(2, "b", TaskStatus::Completed, 2, 2));
  EXPECT_EQ(r->adapter().next_origin_seq(), 5u);
}

// The reference: the filter written out plainly.
bool brute_matches(const TasksFilterSpec& f, const Task& t, const std::string& needle) {
  if (f.status && t.status != *f.status) return false;
  if (f.ids && !f.ids->contains(t.id)) return false;
  if (f.created_after_ns && !(t.created_ns >= *f.created_after_ns)) return false;
  if (f.created_before_ns && !(t.created_ns <= *f.created_before_ns)) return false;
  if (f.updated_after_ns && !(t.updated_ns >= *f.updated_after_ns)) return false;
  if (f.updated_before_ns && !(t.updated_ns <= *f.updated_before_ns)) return false;
  if (f.title_contains) {
    std::string lower = t.title;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find(needle) == std::string::npos) return false;
  }
  return true;
}

uint64_t order_key(ResultOrder o, const Task& t) {
  switch (o) {
    case ResultOrder::IdAsc:
    case ResultOrder::IdDesc: return t.id;
    case ResultOrder::CreatedAsc:
    case ResultOrder::CreatedDesc: return t.created_ns;
    default: return t.updated_ns;
  }
}

bool descending(ResultOrder o) {
  return o == ResultOrder::IdDesc || o == ResultOrder::CreatedDesc || o == ResultOrder::UpdatedDesc;
}

TEST_F(TasksTest, QueriesAgreeWithBruteForce) {
  const uint64_t seed = zav::testing::test_seed();
  std::mt19937_64 rng(seed);
  auto t = open_tasks();
  const std::vector<std::string> words = {"Alpha", "beta", "GAMMA", "delta", "alphabet", ""};
  for (uint64_t id = 0; id < 120; ++id) {
    if (rng() % 5 == 0) continue;
    (void)seq_of(t.create(id, words[rng() % words.size()] + words[rng() % words.size()], rng() % 50));
    if (rng() % 2) (void)seq_of(t.complete(id, rng() % 50));
    if (rng() % 3 == 0) (void)seq_of(t.rename(id, words[rng() % words.size()], rng() % 50));
  }
  settle(t);
  const TasksState state = state_of(t);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto q = t.query();
    std::string needle;
    if (rng() % 3 == 0) q.status(rng() % 2 ? TaskStatus::Completed : TaskStatus::Pending);
    if (rng() % 6 == 0) {
      absl::flat_hash_set<uint64_t> ids;
      for (int k = 0, n = static_cast<int>(rng() % 30); k < n; ++k) ids.insert(rng() % 130);
      q.ids(ids);
    }
    if (rng() % 3 == 0) q.created_after_ns(rng() % 50);
    if (rng() % 3 == 0) q.created_before_ns(rng() % 50);
    if (rng() % 4 == 0) q.updated_after_ns(rng() % 50);
    if (rng() % 4 == 0) q.updated_before_ns(rng() % 50);
    if (rng() % 3 == 0) {
      const std::vector<std::string> needles = {"alpha", "ALP", "Ta", "mm", "", "zz", "BET"};
      const std::string n = needles[rng() % needles.size()];
      q.title_contains(n);
      needle = n;
      for (char& c : needle) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::optional<ResultOrder> order;
    if (rng() % 4 != 0) {
      order = static_cast<ResultOrder>(rng() % 6);
      q.order_by(*order);
    }
    std::optional<size_t> limit;
    if (rng() % 3 == 0) {
      limit = rng() % 20;
      q.limit(*limit);
    }
    const TaskList got = q.execute();
    std::vector<Task> want;
    for (const auto& [id, task] : state.tasks) {
      if (brute_matches(q.spec(), task, needle)) want.push_back(task);
    }
    for (const Task& g : got) EXPECT_TRUE(brute_matches(q.spec(), g, needle)) << g.id;
    EXPECT_EQ(got.size(), limit ? std::min(*limit, want.size()) : want.size());
    if (!order) {
      if (!limit) {
        std::set<uint64_t> a, b;
        for (const Task& g : got) a.insert(g.id);
        for (const Task& w : want) b.insert(w.id);
        EXPECT_EQ(a, b);
      }
      continue;
    }
    std::vector<uint64_t> want_keys;
    for (const Task& w : want) want_keys.push_back(order_key(*order, w));
    std::sort(want_keys.begin(), want_keys.end());
    if (descending(*order)) std::reverse(want_keys.begin(), want_keys.end());
    std::vector<uint64_t> got_keys;
    for (const Task& g : got) got_keys.push_back(order_key(*order, g));
    want_keys.resize(got_keys.size());
    EXPECT_EQ(got_keys, want_keys);
  }
}

TEST_F(TasksTest, OrdersAndBounds) {
  auto t = open_tasks();
  (void)seq_of(t.create(1, "x", 10));
  (void)seq_of(t.create(2, "x", 20));
  (void)seq_of(t.create(3, "x", 20));
  (void)seq_of(t.create(4, "x", 30));
  settle(t);
  auto ids = [](const TaskList& l) {
    std::vector<uint64_t> out;
    for (const Task& x : l) out.push_back(x.id);
    return out;
  };
  // Inclusive bounds; a lower bound above the upper gives nothing.
  EXPECT_EQ(ids(t.query().created_after_ns(20).created_before_ns(20).order_by(ResultOrder::IdAsc).execute()),
            (std::vector<uint64_t>{2, 3}));
  EXPECT_TRUE(t.query().created_after_ns(21).created_before_ns(20).execute().empty());
  EXPECT_TRUE(t.query().limit(0).execute().empty());
  EXPECT_EQ(t.query().limit(99).execute().size(), 4u);
  EXPECT_TRUE(t.query().ids({}).execute().empty());
  EXPECT_EQ(ids(t.query().order_by(ResultOrder::IdDesc).execute()), (std::vector<uint64_t>{4, 3, 2, 1}));
  // Equal keys keep one relative order in both directions.
  auto asc = ids(t.query().order_by(ResultOrder::CreatedAsc).execute());
  auto desc = ids(t.query().order_by(ResultOrder::CreatedDesc).execute());
  ASSERT_EQ(asc.size(), 4u);
  EXPECT_EQ(asc.front(), 1u);
  EXPECT_EQ(desc.front(), 4u);
  EXPECT_EQ(std::vector<uint64_t>(asc.begin() + 1, asc.begin() + 3), std::vector<uint64_t>(desc.begin() + 1, desc.begin() + 3));
  EXPECT_EQ(parse_result_order("updated_desc"), ResultOrder::UpdatedDesc);
  EXPECT_EQ(to_string(ResultOrder::CreatedAsc), "created_asc");
  EXPECT_EQ(parse_result_order("Id_asc"), std::nullopt);
  EXPECT_EQ(parse_task_status("completed"), TaskStatus::Completed);
  EXPECT_EQ(to_string(TaskStatus::Pending), "pending");
}

TEST(Needle, Cases) {
  struct Case {
    std::string needle;
    std::string title;
    bool match;
  };
  const std::vector<Case> cases = {
      {"foo", "a FOO b", true},
      {"FoO", "xfoox", true},
      {"foo", "fo", false},
      {"", "", true},
      {"", "anything", true},
      {"\xC3\xA9", "caf\xC3\x89", true},             // é matches É through the Unicode path
      {"k", "\xE2\x84\xAA", false},                  // the Kelvin sign is not an ASCII k
      {"\xC4\xB0", "i\xCC\x87", true},               // İ lowers to i and a combining dot
      {"\xC4\xB0", "i", false},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", true},  // final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1", true},  // a sigma inside a word stays σ
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.needle + " in " + c.title);
    EXPECT_EQ(AsciiInsensitiveNeedle::from(c.needle).matches(c.title), c.match);
  }
  EXPECT_TRUE(AsciiInsensitiveNeedle::from("ABC").is_ascii());
  EXPECT_EQ(AsciiInsensitiveNeedle::from("ABC").lowered(), "abc");
  EXPECT_FALSE(AsciiInsensitiveNeedle::from("\xC3\x89").is_ascii());
}

class TasksWatchTest : public TasksTest {
 protected:
  // The stream's next list within the limit.
  TaskList next(TasksStream& s) {
    auto item = run(s.next());
    if (!item) throw std::runtime_error("stream ended");
    return *item;
  }
  bool quiet(TasksStream& s) { return !finishes_within(rt_, s.next(), 60); }
  static std::vector<uint64_t> ids(const TaskList& l) {
    std::vector<uint64_t> out;
    for (const Task& x : l) out.push_back(x.id);
    return out;
  }
};

TEST_F(TasksWatchTest, FirstResultThenOnlyChanges) {
  auto t = open_tasks();
  auto w = t.watch();
  w.status(TaskStatus::Pending);
  auto s = w.stream();
  EXPECT_TRUE(next(s).empty());  // an empty first result is still yielded
  EXPECT_TRUE(quiet(s));
  (void)seq_of(t.create(5, "e", 1));
  (void)seq_of(t.create(7, "g", 1));
  (void)seq_of(t.create(2, "b", 1));
  (void)seq_of(t.complete(7, 2));
  settle(t);
  // Intermediate lists may show; the last one is the folded state.
  TaskList l = next(s);
  while (ids(l) != std::vector<uint64_t>{2, 5}) l = next(s);
  EXPECT_EQ(ids(l), (std::vector<uint64_t>{2, 5}));  // id order without an order
  EXPECT_TRUE(quiet(s));
  // A change to a task outside the filter before and after: no emission.
  (void)seq_of(t.rename(7, "h", 3));
  settle(t);
  EXPECT_TRUE(quiet(s));
  // A rename inside it: one.
  (void)seq_of(t.rename(5, "E", 4));
  EXPECT_EQ(next(s)[1].title, "E");
  EXPECT_TRUE(quiet(s));
}

TEST_F(TasksWatchTest, BurstsCoalesce) {
  auto t = open_tasks();
  (void)seq_of(t.create(1, "v0", 0));
  settle(t);
  auto s = t.watch().stream();
  EXPECT_EQ(next(s)[0].title, "v0");
  for (int i = 1; i <= 500; ++i) (void)seq_of(t.rename(1, "v" + std::to_string(i), i));
  settle(t);
  int seen = 0;
  for (;;) {
    ++seen;
    if (next(s)[0].title == "v500") break;
  }
  EXPECT_LE(seen, 4) << "a slow consumer sees the newest list, not every one";
  EXPECT_TRUE(quiet(s));
}

TEST_F(TasksWatchTest, SnapshotAndWatchDropsAFirstItemEqualToTheSnapshot) {
  auto t = open_tasks();
  (void)seq_of(t.create(1, "a", 1));
  settle(t);
  auto [now, s] = t.snapshot_and_watch(t.watch());
  EXPECT_EQ(ids(now), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(quiet(s));
  (void)seq_of(t.create(2, "b", 2));
  EXPECT_EQ(ids(next(s)), (std::vector<uint64_t>{1, 2}));
  // Once past the first, an item equal to the snapshot comes through.
  (void)seq_of(t.delete_(2));
  EXPECT_EQ(ids(next(s)), (std::vector<uint64_t>{1}));
}

TEST_F(TasksWatchTest, DroppingTheStreamEndsItsTask) {
  auto t = open_tasks();
  const auto baseline = t.adapter().state().use_count();
  {
    auto s = t.watch().stream();
    (void)next(s);
    EXPECT_GT(t.adapter().state().use_count(), baseline);
  }
  // No event needed for the task to notice.
  EXPECT_TRUE(eventually([&] { return t.adapter().state().use_count() == baseline; }));
}

TEST_F(TasksWatchTest, AWatchEndsWithTheFoldItFollows) {
  // The stream's own share keeps the adapter open; a close ends the fold,
  // and with it every watch still waiting for a change.
  auto t = open_tasks();
  auto s = t.watch().stream();
  (void)next(s);
  auto late_watch = t.watch();
  t.adapter().close();
  EXPECT_FALSE(run(s.next()).has_value());
  EXPECT_TRUE(eventually([&] { return !t.adapter().is_running(); }));
  // A watch started after the end ends after its first result.
  auto late = late_watch.stream();
  (void)next(late);
  EXPECT_FALSE(run(late.next()).has_value());
  auto later = t.watch().stream();
  (void)next(later);
  EXPECT_FALSE(run(later.next()).has_value());
}

}  // namespace
}  // namespace zav::mirvan
