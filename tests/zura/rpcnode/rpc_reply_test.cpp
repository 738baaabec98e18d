// The reply path: who may subscribe to a caller's reply channel, how a
// cached subscription is renewed after the target failed or the cache
// filled, and that only the target's answer completes a call.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "rpc_mesh_fixture.h"
#include "zura/channel/channel_id.h"
#include "zura/channel/subscriber_roster.h"
#include "zura/node/channels.h"
#include "zura/rpc/response_routing.h"
#include "zura/rpc/rpc_frame.h"

namespace zav::zura::rpcnodetest {
namespace {

class ReplyTest : public RpcMeshTest {};

rt::Task<bus::AdapterResult> subscribe_task(std::shared_ptr<ZuraNode> from, uint64_t to, ChannelName channel) {
  auto r = co_await from->send_membership_request(to, std::move(channel), true, std::nullopt, std::nullopt);
  co_return r;
}

// The origin hash in a reply channel's name is public: holding the channel
// must take being the caller it names.
TEST_F(ReplyTest, OnlyTheCallerNamedByAReplyChannelMaySubscribeToIt) {
  build_mesh(true, true);
  const uint64_t a_origin = a_->identity_origin_hash();
  const uint64_t r_origin = r_->identity_origin_hash();
  struct Row {
    const char* what;
    std::string channel;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"someone else's replies", reply_channel_name("echo", a_origin), false},
      {"someone else's, unpadded", fmt::format("echo.replies.{:x}", a_origin), false},
      {"its own replies", reply_channel_name("echo", r_origin), true},
      {"not a reply channel", "echo.replies.prefix", true},
  };
  for (const auto& row : rows) {
    auto name = ChannelName::create(row.channel);
    ASSERT_TRUE(name) << row.channel;
    auto r = run(subscribe_task(r_, b_->node_id, *name));
    EXPECT_EQ(r.has_value(), row.accepted) << row.what;
    if (!row.accepted && !r) {
      EXPECT_EQ(r.error().to_string(), "connection error: membership request rejected: Some(Unauthorized)");
    }
    EXPECT_EQ(b_->channels->roster->is_subscribed(r_->node_id, ChannelId(*name)), row.accepted) << row.what;
  }
}

// A target learns a caller's entity only from a signed announcement: a
// caller it refuses for want of one announces once and asks again.
TEST_F(ReplyTest, ACallerWhoseEntityTheTargetDoesNotKnowAnnouncesItselfAndIsAdmitted) {
  build_mesh(true, false, false);
  serve(b_, "echo", std::make_shared<TestHandler>());
  ASSERT_FALSE(b_->sessions->node_entities.contains(a_->node_id));
  auto r = call(a_, b_->node_id, "echo", "echo:x");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(b_->sessions->node_entities.contains(a_->node_id));
  EXPECT_TRUE(a_->rpc->corrective_announce_claims.contains(b_->node_id));
  EXPECT_EQ(a_->rpc->reply_subscriptions.size(), 1u);
}

TEST_F(ReplyTest, ACallerWithoutACorrectiveAnnouncementLeftCannotSubscribe) {
  build_mesh(true, false, false);
  serve(b_, "echo", std::make_shared<TestHandler>());
  ASSERT_TRUE(a_->claim_corrective_announce(b_->node_id));  // spent earlier
  auto r = call(a_, b_->node_id, "echo", "echo:x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RpcErrorKind::NoRoute);
  EXPECT_NE(r.error().message.find(fmt::format("reply-channel subscribe rejected by {:#x} (connection error: "
                                               "membership request rejected: Some(Unauthorized))",
                                               b_->node_id)),
            std::string::npos)
      << r.error().message;
  EXPECT_EQ(a_->rpc->reply_subscriptions.size(), 0u);
  EXPECT_EQ(metrics(a_, "echo")->errors_no_route.load(), 1u);
}

// A target that failed may have forgotten its subscribers: the cached
// subscription is renewed rather than trusted.
TEST_F(ReplyTest, ASubscriptionIsRenewedOnceTheTargetsFailureGenerationMoves) {
  build_mesh();
  serve(b_, "echo", std::make_shared<TestHandler>());
  ASSERT_TRUE(call(a_, b_->node_id, "echo", "echo:1"));
  auto route = a_->rpc_route_or_no_route(b_->node_id, "echo");
  ASSERT_TRUE(route);
  const ChannelId reply((*route)->reply_channel);
  ASSERT_TRUE(b_->channels->roster->is_subscribed(a_->node_id, reply));

  // A restarted B has lost A from its roster.
  b_->channels->roster->remove(reply, a_->node_id);
  ASSERT_TRUE(call(a_, b_->node_id, "echo", "echo:2"));
  EXPECT_FALSE(b_->channels->roster->is_subscribed(a_->node_id, reply)) << "cached: nothing re-sent";

  (void)a_->sessions->peer_failure_generations.stamp(b_->node_id);
  ASSERT_TRUE(call(a_, b_->node_id, "echo", "echo:3"));
  EXPECT_TRUE(b_->channels->roster->is_subscribed(a_->node_id, reply)) << "renewed after the failure";
  EXPECT_EQ(a_->rpc->reply_subscriptions.size(), 1u);
}

// A full cache gives up its least recently used entry instead of refusing
// every new target for the rest of the node's life.
TEST_F(ReplyTest, AFullSubscriptionCacheEvictsTheLeastRecentlyUsedPair) {
  build_mesh();
  serve(b_, "echo", std::make_shared<TestHandler>());
  for (uint64_t i = 0; i < 1024; ++i) {
    auto st = std::make_shared<ReplySubscriptionState>();
    st->last_used.store(1000 + i);
    a_->rpc->reply_subscriptions.insert_or_assign(ReplySubscriptionKey{0x9000 + i, 7},
                                                  ReplySubscription{"other", std::shared_ptr<void>(st)});
  }
  auto r = call(a_, b_->node_id, "echo", "echo:x");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(a_->rpc->reply_subscriptions.size(), 1024u);
  EXPECT_FALSE(a_->rpc->reply_subscriptions.contains(ReplySubscriptionKey{0x9000, 7})) << "the oldest went";
  EXPECT_TRUE(a_->rpc->reply_subscriptions.contains(ReplySubscriptionKey{0x9001, 7}));
}

rt::Task<bus::AdapterResult> forge_task(std::shared_ptr<RpcNodePort> port, uint64_t to, uint64_t route,
                                        base::Bytes frame) {
  auto r = co_await port->publish_to_peer_on_stream(to, route, route | kDirectReplyStreamBit, std::move(frame));
  co_return r;
}

TEST_F(ReplyTest, AResponseFromAnotherPeerDoesNotCompleteTheCall) {
  build_mesh(true, true);
  auto handler = std::make_shared<TestHandler>();
  serve(b_, "echo", handler);
  CallOptions opts;
  opts.cancel_token = 41;
  auto pending = rt::spawn(rt_, call_task(a_, b_->node_id, "echo", bytes_of("wait"), std::move(opts)));
  ASSERT_TRUE(eventually([&] { return handler->waiting.load() == 1; }));

  // R, which A also has a session with, answers A's call first.
  auto route = a_->rpc_route_or_no_route(b_->node_id, "echo");
  ASSERT_TRUE(route);
  RpcResponsePayload forged;
  forged.body = bytes_of("forged");
  const base::Bytes frame =
      insert_rpc_route(build_response_frame(r_->identity_origin_hash(), handler->last_call_id.load(), forged),
                       (*route)->reply_hash);
  auto sent = run(forge_task(r_->rpc_port(), a_->node_id, (*route)->reply_hash, frame));
  ASSERT_TRUE(sent) << sent.error().to_string();
  // Give the forged frame time to arrive; the call must still be waiting.
  rt::block_on(rt_, rt::sleep(base::Duration::from_millis(100)));
  EXPECT_EQ(a_->rpc->rpc_pending->size(), 1u);

  a_->cancel(41);
  auto r = pending.wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, RpcErrorKind::Cancelled);
  EXPECT_TRUE(eventually([&] { return handler->observed_cancel.load() == 1; }));
}

}  // namespace
}  // namespace zav::zura::rpcnodetest
