// Fan-out of one publication to a channel's subscribers under the three
// failure policies. A subscriber in the roster without a peer entry is the
// failing one: its send fails at once and the same way every time.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "publish_fixture.h"
#include "zura/capability/capability_filter.h"

namespace zav::zura::testing {
namespace {

using FanoutTest = PublishTest;

std::string no_session(uint64_t node) {
  return fmt::format("connection error: publish: no session for subscriber {:#x}", node);
}

TEST_F(FanoutTest, NoRecipientGivesAnEmptyReportUnderEveryPolicy) {
  for (OnFailure p : {OnFailure::BestEffort, OnFailure::FailFast, OnFailure::Collect}) {
    auto r = publish(config(p));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->attempted, 0u);
    EXPECT_EQ(r->delivered, 0u);
    EXPECT_TRUE(r->errors.empty());
  }
}

// A publication that cannot travel is refused at the call, under every
// policy, before any subscriber's stream is opened or charged: it used to be
// reported as delivered and never arrive.
TEST_F(FanoutTest, APublicationNoPacketCarriesIsRefusedBeforeAnyDelivery) {
  auto far = subscriber(1, 10);
  for (OnFailure p : {OnFailure::BestEffort, OnFailure::FailFast, OnFailure::Collect}) {
    SCOPED_TRACE(static_cast<int>(p));
    auto r = run(publish_one_task(node_, config(p), payload_of(9000)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "serialization error: event of 9000 bytes exceeds the 8104-byte packet limit");
  }
  EXPECT_FALSE(publish_stream(1));
  EXPECT_FALSE(recv(far.socket, base::Duration::from_millis(200)));
}

TEST_F(FanoutTest, EveryPolicyDeliversToEverySubscriberOnTheChannelStream) {
  for (OnFailure p : {OnFailure::BestEffort, OnFailure::FailFast, OnFailure::Collect}) {
    SCOPED_TRACE(static_cast<int>(p));
    const std::string name = fmt::format("chan{}", static_cast<int>(p));
    std::vector<FarEnd> fars;
    for (uint64_t peer = 1; peer <= 3; ++peer) fars.push_back(subscriber(peer + 10 * static_cast<uint64_t>(p), 
                                                                          static_cast<uint8_t>(peer * 8), name));
    std::vector<base::Bytes> payloads{payload_of(10, 1), payload_of(20, 2)};
    auto r = publish(config(p, name), payloads);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->attempted, 3u);
    EXPECT_EQ(r->delivered, 3u);
    EXPECT_TRUE(r->errors.empty());
    for (auto& f : fars) {
      auto got = recv_opened(f);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->header.stream_id, publication_stream_id(chan(name).hash()));
      ASSERT_EQ(got->events.size(), 2u);
      EXPECT_EQ(got->events[0], payloads[0]);
      EXPECT_EQ(got->events[1], payloads[1]);
    }
  }
}

TEST_F(FanoutTest, FailFastStopsAtTheFirstFailureInRecipientOrder) {
  auto a = subscriber(1, 10);
  auto b = subscriber(2, 20);
  auto c = subscriber(3, 30);
  const auto order = node_->channels->roster->dispatch_recipients(chan());
  ASSERT_EQ(order.size(), 3u);
  // The second recipient in order loses its peer entry.
  node_->sessions->peers.remove(order[1]);

  auto r = publish(config(OnFailure::FailFast));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->attempted, 3u);
  EXPECT_EQ(r->delivered, 1u);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].first, order[1]);
  EXPECT_EQ(r->errors[0].second.to_string(), no_session(order[1]));
  EXPECT_TRUE(publish_stream(order[0]));
  EXPECT_FALSE(publish_stream(order[2])) << "the recipient after the failure was sent to";
  (void)a, (void)b, (void)c;
}

TEST_F(FanoutTest, BestEffortAndCollectReportEachFailureAndDeliverTheRest) {
  for (OnFailure p : {OnFailure::BestEffort, OnFailure::Collect}) {
    SCOPED_TRACE(static_cast<int>(p));
    const std::string name = fmt::format("c{}", static_cast<int>(p));
    const uint64_t base = 100 * (static_cast<uint64_t>(p) + 1);
    auto a = subscriber(base + 1, 10, name);
    subscribe(base + 2, name);  // no peer entry
    auto c = subscriber(base + 3, 30, name);
    auto r = publish(config(p, name));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->attempted, 3u);
    EXPECT_EQ(r->delivered, 2u);
    ASSERT_EQ(r->errors.size(), 1u);
    EXPECT_EQ(r->errors[0].first, base + 2);
    EXPECT_TRUE(recv_opened(a));
    EXPECT_TRUE(recv_opened(c));
  }
}

TEST_F(FanoutTest, EveryFailureIsAnErrorNamingTheFirstRecipientUnderBestEffortAndAReportUnderCollect) {
  for (uint64_t peer : {0x51, 0x52, 0x53}) subscribe(peer);
  const auto order = node_->channels->roster->dispatch_recipients(chan());
  ASSERT_EQ(order.size(), 3u);

  auto best = publish(config(OnFailure::BestEffort));
  ASSERT_FALSE(best);
  EXPECT_EQ(best.error().to_string(),
            fmt::format("connection error: all 3 peers failed (first: {:#x}: {})", order[0], no_session(order[0])));

  auto collect = publish(config(OnFailure::Collect));
  ASSERT_TRUE(collect);
  EXPECT_EQ(collect->attempted, 3u);
  EXPECT_EQ(collect->delivered, 0u);
  ASSERT_EQ(collect->errors.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(collect->errors[i].first, order[i]);
    EXPECT_EQ(collect->errors[i].second.to_string(), no_session(order[i]));
  }

  // Under FailFast a failure is never an error of the call.
  auto fast = publish(config(OnFailure::FailFast));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->errors.size(), 1u);
}

TEST_F(FanoutTest, NoInflightPermitsStillSendsOneAtATime) {
  std::vector<FarEnd> fars;
  for (uint64_t peer = 1; peer <= 4; ++peer) fars.push_back(subscriber(peer, static_cast<uint8_t>(peer * 8)));
  for (OnFailure p : {OnFailure::BestEffort, OnFailure::Collect}) {
    auto r = publish(config(p, "news", 0));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->delivered, 4u);
  }
  for (auto& f : fars) {
    EXPECT_TRUE(recv_opened(f));
    EXPECT_TRUE(recv_opened(f));
  }
}

TEST_F(FanoutTest, OnePayloadPublishesAsAListOfThatPayload) {
  auto far = subscriber(1, 10);
  auto r1 = run(publish_one_task(node_, config(OnFailure::Collect), payload_of(33, 7)));
  ASSERT_TRUE(r1);
  std::vector<base::Bytes> list{payload_of(33, 7)};
  auto r2 = publish(config(OnFailure::Collect), list);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r1->attempted, r2->attempted);
  EXPECT_EQ(r1->delivered, r2->delivered);
  auto p1 = recv_opened(far);
  auto p2 = recv_opened(far);
  ASSERT_TRUE(p1 && p2);
  ASSERT_EQ(p1->events.size(), 1u);
  EXPECT_EQ(p1->events, p2->events);
  EXPECT_EQ(p2->header.sequence, p1->header.sequence + 1);
}

TEST_F(FanoutTest, DeniedPublisherFailsBeforeTheRosterIsRead) {
  auto reg = registry();
  // No subscriber at all: the check still denies.
  ChannelConfig caps{chan("gated")};
  CapabilityFilter needs_gpu;
  needs_gpu.require_tags = {"gpu"};
  caps.publish_caps = needs_gpu;
  reg->insert(caps);
  auto r = publish(config(OnFailure::Collect, "gated"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "connection error: channel: publish denied by channel ACL");

  // A token required with no root to vouch for it denies every time, and
  // no subscriber is touched.
  auto far = subscriber(1, 10, "locked");
  ChannelConfig locked{chan("locked")};
  locked.require_token = true;
  reg->insert(locked);
  auto l = publish(config(OnFailure::Collect, "locked"));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().to_string(), "connection error: channel: publish denied by channel ACL");
  EXPECT_FALSE(publish_stream(1, "locked"));
  EXPECT_TRUE(node_->channels->roster->is_subscribed(1, chan("locked")));
  (void)far;
}

TEST_F(FanoutTest, APrefixRuleDoesNotApplyToPublishing) {
  auto far = subscriber(1, 10, "svc.replies.x");
  node_->subnets->peer_subnets.insert_or_assign(1, SubnetId(0x05000000));
  node_->subnets->subnet = SubnetId(0x01000000);
  auto reg = registry();
  ASSERT_TRUE(reg->install_rpc_service_defaults("svc"));
  ASSERT_TRUE(reg->longest_matching_prefix("svc.replies.x"));
  // Unconfigured: global visibility, no publisher check, no token step.
  auto r = publish(config(OnFailure::Collect, "svc.replies.x"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->delivered, 1u);
  EXPECT_TRUE(recv_opened(far));
}

}  // namespace
}  // namespace zav::zura::testing
