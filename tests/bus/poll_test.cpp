#include <gtest/gtest.h>

#include <random>
#include <set>

#include "base/json_reader.h"
#include "bus/consumer/cursor.h"
#include "bus/consumer/poll_merger.h"
#include "bus_test_util.h"

namespace zav::bus {
namespace {

using namespace testing;

class PollTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> rt_ = small_runtime();
  std::shared_ptr<MemoryAdapter> mem_ = std::make_shared<MemoryAdapter>();

  std::shared_ptr<const PollMerger> merger(uint16_t shards) {
    std::vector<uint16_t> ids;
    for (uint16_t i = 0; i < shards; ++i) ids.push_back(i);
    return std::make_shared<const PollMerger>(ids, mem_);
  }
  base::Result<ConsumeResponse, ConsumerError> poll(const std::shared_ptr<const PollMerger>& m, ConsumeRequest r) {
    return run(rt_, PollMerger::poll(m, std::move(r)));
  }
  static ConsumeRequest req(size_t limit, std::optional<std::string> cursor = {}) {
    ConsumeRequest r;
    r.limit = limit;
    r.cursor = std::move(cursor);
    return r;
  }
  static Filter filter(std::string_view text) { return Filter::deserialize(text).value(); }
  void fill(uint16_t shard, int n, uint64_t ts0 = 1) {
    for (int i = 0; i < n; ++i)
      mem_->put(shard, R"({"s":)" + std::to_string(shard) + R"(,"i":)" + std::to_string(i) + "}", ts0 + i);
  }
};

TEST_F(PollTest, EmptyRequestsAreAnsweredWithoutReading) {
  auto m = merger(2);
  auto r = poll(m, req(0, "not a cursor"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->next_id);
  EXPECT_FALSE(r->has_more);
  ConsumeRequest none = req(5, "e30=");
  none.shards = std::vector<uint16_t>{};
  r = poll(m, none);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->events.empty());
  EXPECT_FALSE(r->next_id);
  none.cursor = "%%%";
  EXPECT_EQ(poll(m, none).error().kind, ConsumerErrorKind::InvalidCursor) << "the cursor is read first";
  EXPECT_TRUE(mem_->poll_log().empty());
}

TEST_F(PollTest, ExactlyLimitEventsLeaveNothingMore) {
  auto m = merger(2);
  fill(0, 3);
  fill(1, 3);
  auto r = poll(m, req(6));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->events.size(), 6u);
  EXPECT_FALSE(r->has_more) << "six events and a limit of six: nothing was cut";
  auto again = poll(m, req(6, r->next_id));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->events.empty());
  fill(1, 1, 10);
  auto one_more = poll(m, req(6));
  ASSERT_TRUE(one_more);
  EXPECT_EQ(one_more->events.size(), 6u);
  EXPECT_TRUE(one_more->has_more) << "seven events and a limit of six";
}

TEST_F(PollTest, PerShardLimits) {
  struct Row {
    uint16_t shards;
    size_t limit;
    bool filtered;
    size_t asked;
    bool capped;
  };
  const Row rows[] = {{4, 10, false, 6, false}, {4, 10, true, 9, false}, {1, 5000, true, 10000, true},
                      {1, 5000, false, 10000, false}, {3, SIZE_MAX, false, 10000, true}};
  for (const auto& row : rows) {
    mem_ = std::make_shared<MemoryAdapter>();
    auto m = merger(row.shards);
    ConsumeRequest r = req(row.limit);
    if (row.filtered) r.filter = filter(R"({"$or":[]})");
    auto resp = poll(m, std::move(r));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->per_shard_limit_capped, row.capped);
    for (auto [shard, limit] : mem_->poll_log()) EXPECT_EQ(limit, row.asked) << row.limit;
  }
  ConsumeRequest sel = req(10);
  sel.shards = std::vector<uint16_t>{3, 1, 3};
  mem_ = std::make_shared<MemoryAdapter>();
  fill(1, 1);
  fill(3, 1);
  auto resp = poll(merger(0), sel);
  ASSERT_EQ(resp->events.size(), 2u);
  EXPECT_EQ(resp->events[0].shard_id, 1);
  EXPECT_EQ(mem_->poll_log().size(), 2u);
}

TEST_F(PollTest, CutKeepsLowShardsFirstAndResumes) {
  fill(0, 8);
  fill(1, 8);
  auto m = merger(2);
  auto r = poll(m, req(10)).value();
  ASSERT_EQ(r.events.size(), 10u);
  EXPECT_EQ(r.events[7].shard_id, 0);
  EXPECT_EQ(r.events[9].shard_id, 1);
  EXPECT_TRUE(r.has_more);
  auto cur = CompositeCursor::decode(*r.next_id).value();
  EXPECT_EQ(**cur.find(0), "8-0");
  EXPECT_EQ(**cur.find(1), "2-0");
  auto next = poll(m, req(10, r.next_id)).value();
  ASSERT_EQ(next.events.size(), 6u);
  EXPECT_EQ(next.events[0].id, "3-0");
  EXPECT_FALSE(next.has_more);
  auto still = poll(m, req(10, next.next_id)).value();
  EXPECT_TRUE(still.events.empty());
  EXPECT_EQ(still.next_id, next.next_id) << "no progress: the same cursor, byte for byte";
  EXPECT_FALSE(still.has_more);
}

TEST_F(PollTest, FailingShardIsSkippedAndKeepsItsPosition) {
  fill(0, 2);
  fill(1, 2);
  fill(2, 2);
  auto m = merger(3);
  auto first = poll(m, req(2)).value();  // shard 0 only
  mem_->fail_shard(2, true);
  auto r = poll(m, req(100, first.next_id)).value();
  EXPECT_EQ(r.skipped_shards, (std::vector<uint16_t>{2}));
  EXPECT_EQ(r.events.size(), 2u) << "shard 1's";
  auto cur = CompositeCursor::decode(*r.next_id).value();
  EXPECT_FALSE(cur.find(2));
  mem_->fail_shard(2, false);
  auto after = poll(m, req(100, r.next_id)).value();
  ASSERT_EQ(after.events.size(), 2u);
  EXPECT_EQ(after.events[0].shard_id, 2);
}

TEST_F(PollTest, FiltersMoveCursorsPastNonMatchingEvents) {
  fill(0, 5);
  auto m = merger(1);
  ConsumeRequest r = req(10);
  r.filter = filter(R"({"path":"s","value":9})");
  auto resp = poll(m, r).value();
  EXPECT_TRUE(resp.events.empty());
  ASSERT_TRUE(resp.next_id);
  EXPECT_TRUE(resp.has_more) << "the cursor moved: poll again";
  r.cursor = resp.next_id;
  auto again = poll(m, r).value();
  EXPECT_FALSE(again.has_more);
  EXPECT_EQ(again.next_id, resp.next_id);
  mem_->put(0, "not json", 99);
  r.filter.reset();
  auto plain = poll(m, r).value();
  ASSERT_EQ(plain.events.size(), 1u);
  EXPECT_EQ(plain.events[0].raw.as_string_view(), "not json");
}

TEST_F(PollTest, InsertionOrderAcrossShards) {
  mem_->put(5, "{}", 10);
  mem_->put(2, "{}", 10);
  mem_->put(2, "{}", 3);
  auto m = std::make_shared<const PollMerger>(std::vector<uint16_t>{2, 5}, mem_);
  ConsumeRequest r = req(10);
  r.ordering = PollOrdering::InsertionTs;
  auto resp = poll(m, r).value();
  ASSERT_EQ(resp.events.size(), 3u);
  EXPECT_EQ(resp.events[0].insertion_ts, 3u);
  EXPECT_EQ(resp.events[1].shard_id, 2);
  EXPECT_EQ(resp.events[2].shard_id, 5);
  StoredEvent a{"9-5", {}, {}, 1, 0}, b{"10-0", {}, {}, 1, 0};
  EXPECT_TRUE(merge_order_before(a, b));
  EXPECT_FALSE(merge_order_before(b, a));
}

TEST_F(PollTest, IdsOfAnotherFormAreRefused) {
  auto ints = std::make_shared<MemoryAdapter>(false);  // ids "1", "2", ...
  ints->put(0, "{}", 1);
  CompositeCursor c;
  c.set(0, std::make_shared<const std::string>("0-0"));
  auto m = std::make_shared<const PollMerger>(std::vector<uint16_t>{0}, ints);
  auto cursor = c.encode().value();
  auto resp = run(rt_, PollMerger::poll(m, req(10, cursor))).value();
  EXPECT_TRUE(resp.events.empty());
  EXPECT_EQ(resp.skipped_shards, (std::vector<uint16_t>{0}));
  EXPECT_EQ(resp.next_id, cursor);
}

// Repeated polls with the returned cursor see every matching event, never
// skip one, and end; against a plain model of what was stored.
TEST_F(PollTest, RepeatedPollsReturnEveryMatchingEvent) {
  const uint64_t seed = 0x5eed;
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::vector<std::string> filters = {"", R"({"path":"k","value":1})", R"({"$not":{"path":"k","value":0}})",
                                            R"({"$or":[{"path":"k","value":2},{"path":"i","value":0}]})",
                                            R"({"$and":[]})"};
  for (int round = 0; round < 150; ++round) {
    mem_ = std::make_shared<MemoryAdapter>(rng() % 2 == 0);
    uint16_t shards = static_cast<uint16_t>(1 + rng() % 5);
    std::map<uint16_t, int> counts;
    std::set<std::pair<uint16_t, int>> matching;  // (shard, i)
    const std::string& ftext = filters[rng() % filters.size()];
    std::optional<CompiledFilter> compiled;
    if (!ftext.empty()) compiled = CompiledFilter::compile(filter(ftext));
    uint64_t ts = 1;
    int total = static_cast<int>(rng() % 60);
    for (int n = 0; n < total; ++n) {
      auto shard = static_cast<uint16_t>(rng() % shards);
      int i = counts[shard]++;
      std::string ev = R"({"k":)" + std::to_string(rng() % 3) + R"(,"i":)" + std::to_string(i) + "}";
      if (!compiled || event_matches_filter(ev, *compiled)) matching.emplace(shard, i);
      mem_->put(shard, ev, rng() % 4 == 0 ? ts : ++ts);
    }
    auto m = merger(shards);
    std::set<std::pair<uint16_t, int>> seen;
    std::map<uint16_t, int> last_seen;
    std::optional<std::string> cursor;
    size_t limit = 1 + rng() % 7;
    bool ordered = rng() % 2;
    int polls = 0;
    for (;; ++polls) {
      ASSERT_LT(polls, 500) << "polling does not end";
      ConsumeRequest r = req(limit, cursor);
      if (!ftext.empty()) r.filter = filter(ftext);
      if (ordered) r.ordering = PollOrdering::InsertionTs;
      auto resp = poll(m, std::move(r));
      ASSERT_TRUE(resp) << resp.error().to_string();
      EXPECT_LE(resp->events.size(), limit);
      for (const auto& e : resp->events) {
        auto v = base::json::parse(e.raw.as_string_view()).value();
        int i = static_cast<int>(*v.find("i")->as_u64());
        // Never skips: each shard's events come in order without gaps among the matching ones.
        auto it = matching.lower_bound({e.shard_id, last_seen.contains(e.shard_id) ? last_seen[e.shard_id] + 1 : 0});
        ASSERT_TRUE(it != matching.end() && it->first == e.shard_id && it->second == i)
            << "shard " << e.shard_id << " event " << i << " came out of order or skipped one";
        if (!seen.insert({e.shard_id, i}).second) ADD_FAILURE() << "repeated";
        last_seen[e.shard_id] = i;
      }
      cursor = resp->next_id;
      if (!resp->has_more) break;
    }
    EXPECT_EQ(seen, matching) << "round " << round << " shards " << shards << " limit " << limit << " filter "
                              << ftext << " ordered " << ordered;
  }
}

}  // namespace
}  // namespace zav::bus
