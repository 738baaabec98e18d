// Concurrent writers, readers, watchers and waits on shared channels (run
// under TSan): every write is folded once, in log order, by every adapter
// on the channel; read-your-writes waits see their own writes; lists held
// across threads never change; close races commands and waits cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "mirvan_test_util.h"

namespace zav::mirvan {
namespace {

using namespace testing;

constexpr int kWriters = 4;
constexpr int kPerWriter = 300;

class ConcurrencyTest : public MirvanTest {};

TEST_F(ConcurrencyTest, WritersReadersAndWatchersOnOneChannel) {
  std::vector<TasksAdapter> adapters;
  for (int w = 0; w < kWriters; ++w) adapters.push_back(open_tasks(100 + w));
  auto watched = adapters[0].watch();
  watched.order_by(ResultOrder::IdAsc);
  auto stream = watched.stream();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      auto l = adapters[1].query().status(TaskStatus::Completed).execute();
      for (const Task& t : l) ASSERT_EQ(t.status, TaskStatus::Completed);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const TasksAdapter& a = adapters[w];
      for (int i = 0; i < kPerWriter; ++i) {
        const uint64_t id = static_cast<uint64_t>(w) * 10'000 + i;
        auto seq = a.create(id, "t", i);
        ASSERT_TRUE(seq);
        if (i % 2) {
          ASSERT_TRUE(a.complete(id, i + 1));
        }
        if (i % 50 == 0) {
          // Read your own write, from this adapter.
          auto r = rt::block_on(rt_, a.wait_for_token({a.adapter().origin_hash(), *seq}, base::Duration::from_secs(20)));
          ASSERT_TRUE(r && *r);
          ASSERT_FALSE(a.query().ids({id}).execute().empty());
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  const uint64_t last = adapters[0].adapter().file().next_seq() - 1;
  for (const auto& a : adapters) fold_through(a.adapter(), last);
  stop = true;
  reader.join();

  const TaskList want = adapters[0].query().order_by(ResultOrder::IdAsc).execute();
  ASSERT_EQ(want.size(), static_cast<size_t>(kWriters * kPerWriter));
  for (const auto& a : adapters) {
    EXPECT_EQ(a.query().order_by(ResultOrder::IdAsc).execute(), want);
    EXPECT_EQ(a.adapter().skipped_events(), 0u);
  }
  // Every writer's header numbers are its own, none repeated.
  std::map<uint64_t, std::set<uint64_t>> by_origin;
  for (const auto& e : adapters[0].adapter().file().read_range(0, last + 1)) {
    const EventMeta m = EventMeta::decode(e.payload.span().first<kEventMetaSize>());
    EXPECT_TRUE(by_origin[m.origin_hash].insert(m.seq).second);
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(by_origin[100 + w].size(), static_cast<size_t>(kPerWriter + kPerWriter / 2));
  // The watch ends up at the final list.
  for (;;) {
    auto l = run(stream.next());
    ASSERT_TRUE(l);
    if (*l == want) break;
  }
}

TEST_F(ConcurrencyTest, HeldMemoryListsAcrossThreads) {
  auto m = open_memories();
  for (uint64_t id = 0; id < 20; ++id) ASSERT_TRUE(m.store(id, "c", {"a"}, "s", 1));
  fold_through(m.adapter(), 19);
  std::atomic<bool> stop{false};
  std::vector<std::thread> holders;
  for (int h = 0; h < 3; ++h) {
    holders.emplace_back([&] {
      while (!stop.load()) {
        const MemoryList l = m.query().execute();
        for (const auto& rec : l) {
          const std::string content = rec->content;
          const size_t tags = rec->tags.size();
          ASSERT_EQ(rec->content, content);  // unchanged while held
          ASSERT_EQ(rec->tags.size(), tags);
        }
      }
    });
  }
  uint64_t last = 0;
  for (int i = 0; i < 400; ++i) {
    const uint64_t id = static_cast<uint64_t>(i % 20);
    auto s = i % 3 == 0 ? m.retag(id, {"x", std::to_string(i)}, i)
             : i % 3 == 1 ? m.pin(id, i)
                          : m.store(id, "v" + std::to_string(i), {}, "s", i);
    ASSERT_TRUE(s);
    last = *s;
  }
  fold_through(m.adapter(), last);
  stop = true;
  for (auto& t : holders) t.join();
  EXPECT_EQ(m.count(), 20u);
}

TEST_F(ConcurrencyTest, CloseRacesCommandsAndWaits) {
  for (int round = 0; round < 20; ++round) {
    auto w = open_workflow(round);
    std::vector<rt::TaskHandle<base::Result<void, FoldStopped>>> waits;
    for (int i = 0; i < 8; ++i) waits.push_back(rt::spawn(rt_, w.wait_for_seq(1'000'000)));
    std::thread writer([&] {
      for (int i = 0; i < 200; ++i) {
        auto r = w.submit(i);
        if (!r) {
          ASSERT_EQ(r.error(), MirvanAdapterError::closed());
        }
      }
    });
    std::thread closer([&] { w.close(); });
    closer.join();
    writer.join();
    for (auto& h : waits) {
      auto r = run(h.join());
      ASSERT_TRUE(r);
      ASSERT_FALSE(*r);  // ended with the fold task, short of the target
    }
    EXPECT_FALSE(w.adapter().is_running());
  }
}

}  // namespace
}  // namespace zav::mirvan
