#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "node_fixture.h"
#include "zura/node/channels.h"
#include "zura/node/extension_slots.h"

namespace zav::zura {
namespace {

using testing::NodeTest;

rt::Task<bus::ShardPollResult> poll_task(std::shared_ptr<ZuraNode> node, uint16_t shard,
                                         std::optional<std::string> from, size_t limit) {
  auto r = co_await node->poll_shard(shard, std::move(from), limit);
  EXPECT_TRUE(r.has_value());
  co_return std::move(*r);
}

class BusAdapterTest : public NodeTest {
 protected:
  void SetUp() override {
    node_ = build();
    ASSERT_TRUE(node_);
  }
  // What the data path does with a delivered event: the sequence:index id,
  // the sequence as insertion time.
  void inject(uint16_t shard, uint64_t seq, size_t index = 0) {
    bus::StoredEvent e;
    e.id = std::to_string(seq) + ":" + std::to_string(index);
    e.raw = base::Bytes::copy_from("event-" + std::to_string(seq));
    e.insertion_ts = seq;
    e.shard_id = shard;
    node_->channels->queue_for(shard)->push(std::move(e));
  }
  bus::ShardPollResult poll(uint16_t shard, size_t limit, std::optional<std::string> from = std::nullopt) {
    return zav::testing::run_within(rt_, testing::kBound, poll_task(node_, shard, std::move(from), limit));
  }
  std::shared_ptr<ZuraNode> node_;
};

std::vector<std::string> ids(const bus::ShardPollResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events) out.push_back(e.id);
  return out;
}

TEST_F(BusAdapterTest, UnknownShardIsEmpty) {
  auto r = poll(3, 10);
  EXPECT_TRUE(r.events.empty());
  EXPECT_FALSE(r.next_id.has_value());
  EXPECT_FALSE(r.has_more);
}

TEST_F(BusAdapterTest, PollsTakeEventsInOrderAndNeverTwice) {
  for (uint64_t s = 1; s <= 3; ++s) inject(2, s);
  inject(1, 99);

  auto first = poll(2, 2);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"1:0", "2:0"}));
  EXPECT_EQ(first.next_id, "2:0");
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(first.events[0].raw.as_string_view(), "event-1");
  EXPECT_EQ(first.events[0].insertion_ts, 1u);

  // The cursor is ignored: taking is destructive, nothing is replayed.
  auto second = poll(2, 10, "1:0");
  EXPECT_EQ(ids(second), (std::vector<std::string>{"3:0"}));
  EXPECT_EQ(second.next_id, "3:0");
  EXPECT_FALSE(second.has_more);

  auto third = poll(2, 10);
  EXPECT_TRUE(third.events.empty());
  EXPECT_FALSE(third.next_id.has_value());
  EXPECT_FALSE(third.has_more);

  // Other shards are untouched.
  EXPECT_EQ(ids(poll(1, 10)), (std::vector<std::string>{"99:0"}));
}

TEST_F(BusAdapterTest, LimitZeroTakesNothingAndReportsMore) {
  inject(0, 1);
  auto r = poll(0, 0);
  EXPECT_TRUE(r.events.empty());
  EXPECT_FALSE(r.next_id.has_value());
  EXPECT_TRUE(r.has_more);
  EXPECT_EQ(poll(0, 5).events.size(), 1u);
}

TEST_F(BusAdapterTest, LimitAboveAThousandReturnsEverything) {
  for (uint64_t s = 0; s < 1500; ++s) inject(4, s);
  auto r = poll(4, 5000);
  EXPECT_EQ(r.events.size(), 1500u);
  EXPECT_EQ(r.next_id, "1499:0");
  EXPECT_FALSE(r.has_more);
}

TEST_F(BusAdapterTest, PolledPayloadsAreMovedNotCopied) {
  bus::StoredEvent e;
  e.id = "1:0";
  e.raw = base::Bytes::copy_from("payload");
  const uint8_t* data = e.raw.data();
  node_->channels->queue_for(6)->push(std::move(e));
  auto r = poll(6, 1);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].raw.data(), data);
}

TEST_F(BusAdapterTest, ConcurrentPollersTakeDistinctEvents) {
  constexpr uint64_t kEvents = 4000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (uint64_t s = 0; s < kEvents; ++s) inject(7, s);
    done = true;
  });
  std::vector<std::vector<std::string>> taken(3);
  std::vector<std::thread> pollers;
  for (size_t i = 0; i < taken.size(); ++i) {
    pollers.emplace_back([&, i] {
      // Bounded: stops once the producer is done and the queue is empty.
      for (int round = 0; round < 1'000'000; ++round) {
        const bool finished = done.load();
        auto r = poll(7, 7);
        for (auto& e : r.events) taken[i].push_back(e.id);
        if (finished && r.events.empty()) break;
      }
    });
  }
  producer.join();
  for (auto& t : pollers) t.join();
  std::set<std::string> all;
  size_t count = 0;
  for (const auto& v : taken) {
    count += v.size();
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(count, kEvents);
  EXPECT_EQ(all.size(), kEvents);
}

struct CountingObserver final : GreedyObserver {
  void observe_event(uint16_t, uint64_t, const CapabilitySet*, const base::Bytes&) override {}
};
struct CountingRouter final : ReplicationInboundRouter {
  void try_route(uint64_t, std::span<const uint8_t>) override {}
};

TEST_F(BusAdapterTest, SettersReplaceTheirSlot) {
  auto first = std::make_shared<CountingObserver>();
  std::weak_ptr<CountingObserver> weak_first = first;
  node_->set_greedy_observer(std::move(first));
  EXPECT_FALSE(weak_first.expired());
  node_->set_greedy_observer(nullptr);
  EXPECT_TRUE(weak_first.expired());  // the node released it
  auto second = std::make_shared<CountingObserver>();
  node_->set_greedy_observer(second);
  EXPECT_EQ(node_->slots->greedy_observer.get(), second);

  auto router = std::make_shared<CountingRouter>();
  node_->set_replication_inbound_router(router);
  EXPECT_EQ(node_->slots->replication_router.get(), router);
  node_->set_replication_inbound_router(nullptr);
  EXPECT_EQ(node_->slots->replication_router.get(), nullptr);
  node_->set_replication_inbound_router(std::make_shared<CountingRouter>());
  EXPECT_NE(node_->slots->replication_router.get(), nullptr);
  EXPECT_NE(node_->slots->replication_router.get(), router);
}

}  // namespace
}  // namespace zav::zura
