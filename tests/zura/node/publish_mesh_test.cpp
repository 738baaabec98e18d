// Publishing between real nodes on 127.0.0.1..3: subscribers join through
// the membership exchange, and what they receive lands in their shard
// queues; one subscriber whose session the publisher lost fails its send.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "publish_fixture.h"

namespace zav::zura {
namespace {

using testing::NodeTest;
using testing::accept_task;
using testing::config_at;
using testing::connect_task;

rt::Task<bus::AdapterResult> subscribe_task(std::shared_ptr<ZuraNode> n, uint64_t pub, ChannelName ch) {
  co_return co_await n->send_membership_request(pub, std::move(ch), true, std::nullopt, std::nullopt);
}
rt::Task<base::Result<bus::ShardPollResult, bus::AdapterError>> poll_task(std::shared_ptr<ZuraNode> n,
                                                                          uint16_t shard) {
  co_return co_await n->poll_shard(shard, std::nullopt, 64);
}

class PublishMeshTest : public NodeTest {
 protected:
  void link(const std::shared_ptr<ZuraNode>& a, const std::shared_ptr<ZuraNode>& b) {
    connect_pair(a, b);
  }
  // Everything `n` queued on the shard of `stream`, waiting until `want`
  // events are there.
  std::vector<base::Bytes> received(const std::shared_ptr<ZuraNode>& n, uint64_t stream, size_t want) {
    const auto shard = static_cast<uint16_t>(stream % n->config.num_shards);
    std::vector<base::Bytes> out;
    testing::eventually([&] {
      auto r = run(poll_task(n, shard));
      if (r) {
        for (auto& e : r->events) out.push_back(e.raw);
      }
      return out.size() >= want;
    });
    return out;
  }
};

TEST_F(PublishMeshTest, SubscribersReceiveAndALostSessionIsReportedUnderEachPolicy) {
  auto pub = build();
  auto s1 = build(config_at(2));
  auto s2 = build(config_at(3));
  ASSERT_TRUE(pub && s1 && s2);
  link(s1, pub);
  link(s2, pub);
  for (auto& n : {pub, s1, s2}) start(n);
  auto reg = std::make_shared<ChannelConfigRegistry>();
  reg->insert(ChannelConfig{ChannelId(testing::channel_named("news"))});
  pub->channels->channel_configs.store(reg);
  ASSERT_TRUE(run(subscribe_task(s1, pub->node_id, testing::channel_named("news"))));
  ASSERT_TRUE(run(subscribe_task(s2, pub->node_id, testing::channel_named("news"))));

  const ChannelId news(testing::channel_named("news"));
  const uint64_t stream = publication_stream_id(news.hash());
  auto cfg = [&](OnFailure p) { return PublishConfig{news, Reliability::FireAndForget, p, 8}; };

  auto r = run(testing::publish_task(pub, cfg(OnFailure::BestEffort),
                                     {testing::payload_of(64, 1), testing::payload_of(64, 2)}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->attempted, 2u);
  EXPECT_EQ(r->delivered, 2u);
  for (auto& s : {s1, s2}) {
    auto got = received(s, stream, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], testing::payload_of(64, 1));
    EXPECT_EQ(got[1], testing::payload_of(64, 2));
  }

  // The publisher loses s2's session; s2 stays subscribed.
  pub->sessions->peers.remove(s2->node_id);
  const std::string lost = fmt::format("connection error: publish: no session for subscriber {:#x}", s2->node_id);
  for (OnFailure p : {OnFailure::FailFast, OnFailure::BestEffort, OnFailure::Collect}) {
    SCOPED_TRACE(static_cast<int>(p));
    auto rep = run(testing::publish_task(pub, cfg(p), {testing::payload_of(8, 9)}));
    ASSERT_TRUE(rep) << rep.error().to_string();
    EXPECT_EQ(rep->attempted, 2u);
    const auto order = pub->channels->roster->dispatch_recipients(news);
    ASSERT_EQ(order.size(), 2u);
    if (p == OnFailure::FailFast && order[0] == s2->node_id) {
      EXPECT_EQ(rep->delivered, 0u);  // stopped before s1
    } else {
      EXPECT_EQ(rep->delivered, 1u);
    }
    ASSERT_EQ(rep->errors.size(), 1u);
    EXPECT_EQ(rep->errors[0].first, s2->node_id);
    EXPECT_EQ(rep->errors[0].second.to_string(), lost);
  }
  for (auto& n : {pub, s1, s2}) shutdown(n);
}

// A fan-out wider than one send batch: 64 subscribers on 127.0.0.2..65,
// publications under batch bounds from one message per call (max_inflight
// 0) up to the whole roster at once. Every subscriber gets every message
// exactly once and in publication order.
TEST_F(PublishMeshTest, AFanOutToSixtyFourSubscribersDeliversEachMessageOnceAndInOrder) {
  constexpr size_t kSubscribers = 64;
  constexpr uint8_t kMessages = 48;
  auto pub = build();
  ASSERT_TRUE(pub);
  std::vector<std::shared_ptr<ZuraNode>> subs;
  for (size_t i = 0; i < kSubscribers; ++i) {
    auto s = build(config_at(static_cast<uint8_t>(2 + i)));
    ASSERT_TRUE(s);
    link(s, pub);
    subs.push_back(std::move(s));
  }
  start(pub);
  for (auto& s : subs) start(s);
  // Admitted as a finished membership exchange leaves a subscriber (the
  // exchange itself is covered above; 64 of them only slow the test down).
  const ChannelId wide(testing::channel_named("wide"));
  for (auto& s : subs) {
    pub->channels->auth_guard->allow_channel(s->node_id, testing::channel_named("wide"));
    pub->channels->roster->add_with_mode(wide, s->node_id, std::nullopt);
  }

  const uint64_t stream = publication_stream_id(wide.hash());
  const uint32_t bounds[] = {64, 32, 5, 0};
  for (uint8_t m = 0; m < kMessages; ++m) {
    PublishConfig cfg{wide, Reliability::FireAndForget, OnFailure::Collect, bounds[m % 4]};
    auto r = run(testing::publish_one_task(pub, cfg, testing::payload_of(24, m)));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->attempted, kSubscribers);
    ASSERT_EQ(r->delivered, kSubscribers) << "message " << int{m};
  }
  for (size_t i = 0; i < subs.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = received(subs[i], stream, kMessages);
    ASSERT_EQ(got.size(), kMessages);
    for (uint8_t m = 0; m < kMessages; ++m) EXPECT_EQ(got[m], testing::payload_of(24, m)) << "position " << int{m};
  }
  // Nothing more comes: no message arrived twice.
  for (auto& s : subs) {
    auto r = run(poll_task(s, static_cast<uint16_t>(stream % s->config.num_shards)));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->events.empty());
  }
  for (auto& s : subs) shutdown(s);
  shutdown(pub);
}

}  // namespace
}  // namespace zav::zura
