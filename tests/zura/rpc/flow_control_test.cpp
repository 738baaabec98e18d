// Request-window grants on both sides, the refusal of relayed
// flow-controlled requests, and the cancel watcher of streaming calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/byte_io.h"
#include "recording_node.h"
#include "rt/notify.h"
#include "stream_support.h"
#include "zura/rpc/control_publish.h"
#include "zura/rpc/request_grants.h"
#include "zura/rpc/response_routing.h"
#include "zura/rpc/rpc_stream.h"
#include "zura/rpc/stream_cancel.h"
#include "zura/rpc/stream_response_publisher.h"

namespace zav::zura {
namespace {

using namespace streamtest;
using rpctest::RecordingNode;
using rpctest::SentVia;
using rpctest::small_runtime;

TEST(RequestGrants, OneFramePerCallPerRoundLaidOutForTheWire) {
  auto runtime = small_runtime(1);
  auto node = std::make_shared<RecordingNode>();
  const uint64_t caller_origin = node->add_peer(kSender, 3);
  {
    // The grant task cannot run while the items arrive: they form one
    // round.
    ReactorHold hold(runtime);
    auto emit = build_request_grant_emitter(node, "svc", RecordingNode::kOwnOrigin, runtime->executor());
    for (int i = 0; i < 5; ++i) emit({kSender, caller_origin, 0x1111, 1});
    for (int i = 0; i < 3; ++i) emit({kSender, caller_origin, 0x2222, 1});
    emit({0, 0xABCD, 0x3333, 7});  // no delivering peer: the reply channel's subscribers
  }
  auto sent = node->wait_sent(3);
  ASSERT_EQ(sent.size(), 3u);
  const auto channel = *make_reply_channel("svc", caller_origin);
  std::map<uint64_t, uint32_t> credits;
  for (const auto& f : sent) {
    const uint8_t* p = f.frame.data();
    ASSERT_EQ(f.frame.size(), 44u);
    EXPECT_EQ(p[0], RPC_KIND_REQUEST_GRANT);
    EXPECT_EQ(p[1] | p[2] | p[3] | p[20] | p[21] | p[22] | p[23], 0);
    EXPECT_EQ(base::load_le<uint64_t>(p + 4), RecordingNode::kOwnOrigin);
    const uint64_t call_id = base::load_le<uint64_t>(p + 12);
    EXPECT_EQ(base::load_le<uint64_t>(p + 32), call_id);
    EXPECT_EQ(base::load_le<uint64_t>(p + 24), f.route);
    credits[call_id] = (uint32_t{p[40]} << 24) | (uint32_t{p[41]} << 16) | (uint32_t{p[42]} << 8) | p[43];
    if (call_id == 0x3333) {
      EXPECT_EQ(f.via, SentVia::Publish);
      EXPECT_EQ(f.channel, reply_channel_name("svc", 0xABCD));
    } else {
      EXPECT_EQ(f.via, SentVia::Direct);
      EXPECT_EQ(f.peer, kSender);
      EXPECT_EQ(f.route, channel.hash);
      EXPECT_EQ(f.stream_id, channel.stream_id);
    }
  }
  EXPECT_EQ(credits, (std::map<uint64_t, uint32_t>{{0x1111, 5}, {0x2222, 3}, {0x3333, 7}}));
}

TEST(RequestGrants, TheTaskEndsWithTheLastEmitterAndReleasesTheNode) {
  auto runtime = small_runtime();
  auto node = std::make_shared<RecordingNode>();
  std::weak_ptr<RecordingNode> watch = node;
  auto emit = build_request_grant_emitter(node, "svc", RecordingNode::kOwnOrigin, runtime->executor());
  auto copy = emit;
  node.reset();
  emit = nullptr;
  copy({0, 1, 2, 1});  // a copy still feeds the task
  EXPECT_TRUE(eventually([&] { return watch.lock() && watch.lock()->sent().size() == 1; }));
  copy = nullptr;
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

TEST(RequestGrants, CallerWindowCreditsAreCappedAtAMillion) {
  struct Case {
    size_t available;
    uint32_t grant;
    size_t after;
  };
  const std::vector<Case> cases = {
      {0, 5, 5},
      {999'990, 100, 1'000'000},
      {1'000'000, 1, 1'000'000},
      {1'000'005, 1, 1'000'005},  // held above the cap, not taken away
      {7, 0, 7},
      {0, UINT32_MAX, 1'000'000},
  };
  for (const auto& c : cases) {
    rt::Semaphore window(c.available);
    add_request_grant_credits(window, c.grant);
    EXPECT_EQ(window.available_permits(), c.after) << c.available << " + " << c.grant;
  }
}

TEST(RequestGrants, IntakeClosesTheWindowOnceNoGrantCanCome) {
  auto runtime = small_runtime();
  auto window = std::make_shared<rt::Semaphore>(1);
  auto [credits, intake_rx] = rt::mpsc::unbounded<uint32_t>();
  auto intake = rt::spawn(runtime, run_request_grant_intake(std::move(intake_rx), window));
  (void)credits.send(2);
  EXPECT_TRUE(eventually([&] { return window->available_permits() == 3; }));
  { auto gone = std::move(credits); }
  EXPECT_TRUE(intake.wait().has_value());
  EXPECT_TRUE(window->is_closed());
}

class RelayedRefusal : public ::testing::Test {
 protected:
  RpcInboundEvent flow_controlled(uint64_t sender, uint64_t sender_origin, RpcHeaders headers) {
    auto e = request_event(request("x", FLAG_RPC_CLIENT_STREAMING_REQUEST, std::move(headers)), 5);
    e.sender_node_id = sender;
    e.sender_origin = sender_origin;
    return e;
  }

  RecordingNode node_;
  uint64_t peer_origin_ = node_.add_peer(kSender, 9);
  ServiceMetricsAtomic metrics_;
  RpcHeaders window_ = {RpcHeader::text("zrpc-request-window-initial", "4")};
};

TEST_F(RelayedRefusal, OnlyDirectOrUnattributedWindowedRequestsPass) {
  auto chunk = chunk_event(5, "a");
  chunk.sender_origin = 1;
  auto cancel = cancel_event(5);
  cancel.sender_origin = 1;
  std::vector<uint8_t> undecodable(kRpcPrefixSize, 0);
  undecodable[0] = RPC_KIND_REQUEST;
  struct Case {
    std::string name;
    RpcInboundEvent event;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"direct from its originator", flow_controlled(kSender, peer_origin_, window_), false},
      {"relayed through a known peer", flow_controlled(kSender, peer_origin_ + 1, window_), true},
      {"from a peer without an entity", flow_controlled(kSender + 1, 1, window_), true},
      {"from no peer at all", flow_controlled(0, 1, window_), false},
      {"without the window header", flow_controlled(kSender, peer_origin_ + 1, {}), false},
      {"with a window header that does not parse",
       flow_controlled(kSender, peer_origin_ + 1, {RpcHeader::text("zrpc-request-window-initial", "x")}), false},
      {"a REQUEST_CHUNK", chunk, false},
      {"a CANCEL", cancel, false},
      {"a REQUEST that does not decode", RpcInboundEvent{Bytes(std::move(undecodable)), kRoute, 1, kSender}, false},
  };
  uint64_t refusals = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(reject_relayed_flow_controlled_request(node_, &metrics_, c.event), c.refused) << c.name;
    refusals += c.refused;
  }
  EXPECT_EQ(metrics_.relayed_window_refused_total.load(), refusals);
}

TEST_F(RelayedRefusal, ARefusedCallerIsToldInsteadOfLeftWaiting) {
  auto runtime = small_runtime();
  auto publisher = std::make_shared<RecordingPublisher>();
  const RelayedRefusalReply reply{publisher, runtime->executor(), true};
  EXPECT_TRUE(reject_relayed_flow_controlled_request(node_, &metrics_, flow_controlled(kSender, kOrigin, window_),
                                                     &reply));
  auto answers = publisher->wait(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].key, key(5));
  EXPECT_EQ(answers[0].response.status, RpcStatus::Internal());
  EXPECT_EQ(text(answers[0].response), "flow-controlled request must come directly from its originator");
  EXPECT_TRUE(only_stream_marker(answers[0].response, "end"));
}

// --- the cancel watcher ---

class StreamCancelTest : public ::testing::Test {
 protected:
  // A streaming call's pending entry; the receiver of its items.
  rt::mpsc::Receiver<StreamItem> register_call(uint64_t call_id) {
    auto [tx, rx] = rt::mpsc::unbounded<StreamItem>();
    ticket_ = pending_->register_entry(call_id, 0, pending::Streaming{std::move(tx), nullptr});
    return std::move(rx);
  }
  // Whether the receiver's channel is closed (its entry is gone).
  static bool closed(rt::mpsc::Receiver<StreamItem>& rx) {
    auto r = rx.try_recv();
    return !r && r.error().kind == rt::RecvErrorKind::closed;
  }

  std::shared_ptr<rt::Runtime> runtime_ = small_runtime();
  std::shared_ptr<RecordingNode> node_ = std::make_shared<RecordingNode>();
  std::shared_ptr<RpcClientPending> pending_ = std::make_shared<RpcClientPending>();
  PendingTicket ticket_;
};

TEST_F(StreamCancelTest, NoTokenArmsNothing) {
  auto rx = register_call(1);
  for (std::optional<uint64_t> token : {std::optional<uint64_t>(), std::optional<uint64_t>(0)}) {
    auto stop = arm_stream_cancel(node_, token, pending_, ticket_, runtime_->executor());
    EXPECT_EQ(node_->token_count(), 0u);
    node_->cancel(0);
  }
  EXPECT_TRUE(pending_->contains(1));
}

TEST_F(StreamCancelTest, AFiredTokenEndsTheCallersSideAndReleasesTheToken) {
  auto rx = register_call(1);
  auto stop = arm_stream_cancel(node_, 77, pending_, ticket_, runtime_->executor());
  EXPECT_TRUE(node_->has_token(77));
  node_->cancel(77);
  EXPECT_TRUE(eventually([&] { return !pending_->contains(1) && !node_->has_token(77); }));
  EXPECT_TRUE(closed(rx));
}

TEST_F(StreamCancelTest, ATokenCancelledBeforeArmingFiresAtOnce) {
  node_->cancel(78);
  auto rx = register_call(2);
  auto stop = arm_stream_cancel(node_, 78, pending_, ticket_, runtime_->executor());
  EXPECT_TRUE(eventually([&] { return !pending_->contains(2) && !node_->has_token(78); }));
}

TEST_F(StreamCancelTest, ReleasingTheStopLeavesTheCallAlone) {
  auto rx = register_call(3);
  {
    auto stop = arm_stream_cancel(node_, 79, pending_, ticket_, runtime_->executor());
  }
  EXPECT_TRUE(eventually([&] { return !node_->has_token(79); }));
  EXPECT_TRUE(pending_->contains(3));
}

TEST_F(StreamCancelTest, WhenBothAreReadyTheTokenWins) {
  auto one = small_runtime(1);
  auto rx = register_call(4);
  {
    ReactorHold hold(one);
    auto stop = arm_stream_cancel(node_, 80, pending_, ticket_, one->executor());
    node_->cancel(80);
  }  // the stop is released, then the watcher runs
  EXPECT_TRUE(eventually([&] { return !pending_->contains(4) && !node_->has_token(80); }));
}

TEST_F(StreamCancelTest, AStreamCancelledByItsTokenSendsCancelOnlyWhenReleased) {
  auto& node = node_;
  node->set_runtime(runtime_);
  auto rx = register_call(5);
  auto stop = arm_stream_cancel(node_, 81, pending_, ticket_, runtime_->executor());
  auto control = std::make_shared<PeerCallControl>(
      node, PeerCallControl::Call{kSender, std::make_shared<const std::string>("svc.requests"), 0, 0, kOrigin, 5});
  auto stream = std::make_unique<RpcStream>(pending_, ticket_, std::move(rx), nullptr, control, RpcStream::Options{},
                                            std::move(stop));
  node_->cancel(81);
  auto item = rpctest::run(runtime_, [](RpcStream* s) -> rt::Task<std::optional<base::Result<Bytes, RpcError>>> {
    co_return co_await s->next();
  }(stream.get()));
  EXPECT_FALSE(item.has_value()) << "the stream ends as at its end";
  EXPECT_TRUE(node->sent().empty());
  stream.reset();
  auto sent = node->wait_sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frame.size(), 32u);
  EXPECT_EQ(sent[0].frame.data()[0], RPC_KIND_CANCEL);
  EXPECT_EQ(sent[0].channel, "svc.requests");
}

}  // namespace
}  // namespace zav::zura

namespace zav::zura {
namespace {

using namespace streamtest;
using rpctest::RecordingNode;
using rpctest::SentVia;
using rpctest::small_runtime;

rt::Task<void> publish_on(std::shared_ptr<StreamResponsePublisher> p, RpcCallKey key, RpcResponsePayload r) {
  co_await p->publish(key, std::move(r));
}

RpcResponsePayload marked(std::string_view marker, std::string_view body) {
  RpcResponsePayload r;
  r.headers.push_back(RpcHeader::text("zrpc-streaming", marker));
  r.body = Bytes::copy_from(body);
  return r;
}

TEST(StreamResponsePublisher, ChunksFollowTheDestinationUntilTheTerminalResponse) {
  auto runtime = small_runtime();
  auto node = std::make_shared<RecordingNode>();
  const uint64_t caller_origin = node->add_peer(kSender, 4);
  auto destinations = std::make_shared<ReplyDestinationCache>();
  const RpcCallKey call{kSender, caller_origin, 9};
  destinations->insert(call, kSender);
  auto publisher = std::make_shared<StreamResponsePublisher>(node, "svc", destinations,
                                                             StreamResponsePublisher::Mode::Stream,
                                                             runtime->executor());
  rpctest::run(runtime, publish_on(publisher, call, marked("continue", "c0")));
  EXPECT_TRUE(destinations->get(call).has_value()) << "a chunk keeps the destination";
  rpctest::run(runtime, publish_on(publisher, call, marked("end", "")));
  EXPECT_FALSE(destinations->get(call).has_value()) << "the terminal response takes it out";
  // Without a destination the caller's origin names the node to answer.
  rpctest::run(runtime, publish_on(publisher, call, marked("end", "")));

  auto sent = node->sent();
  ASSERT_EQ(sent.size(), 3u);
  const auto channel = *make_reply_channel("svc", caller_origin);
  for (const auto& f : sent) {
    EXPECT_EQ(f.via, SentVia::Direct);
    EXPECT_EQ(f.peer, kSender);
    EXPECT_EQ(f.route, channel.hash);
    const auto header = *RpcFrameHeader::parse(f.frame.span());
    EXPECT_EQ(header.kind, RPC_KIND_RESPONSE);
    EXPECT_EQ(header.origin, RecordingNode::kOwnOrigin);
    EXPECT_EQ(header.call_id, 9u);
    EXPECT_EQ(*rpc_frame_route(f.frame.span()), channel.hash);
  }
  auto first = *RpcResponsePayload::decode(sent[0].frame.slice(kRpcPrefixSize));
  EXPECT_EQ(text(first), "c0");
}

TEST(StreamResponsePublisher, AClientStreamingAnswerLeavesFromItsOwnTask) {
  auto runtime = small_runtime();
  auto node = std::make_shared<RecordingNode>();
  auto destinations = std::make_shared<ReplyDestinationCache>();
  const RpcCallKey call{0, 0xBEEF, 3};
  auto publisher = std::make_shared<StreamResponsePublisher>(node, "svc", destinations,
                                                             StreamResponsePublisher::Mode::ClientStream,
                                                             runtime->executor());
  RpcResponsePayload r;
  r.body = Bytes::copy_from("done");
  rpctest::run(runtime, publish_on(publisher, call, r));
  auto sent = node->wait_sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].via, SentVia::Publish);  // nobody known to answer directly
  EXPECT_EQ(sent[0].channel, reply_channel_name("svc", 0xBEEF));
}

}  // namespace
}  // namespace zav::zura
