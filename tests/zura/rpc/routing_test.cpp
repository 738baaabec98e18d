// Response routing: the recency map and the two reply caches, the unary
// publisher and its pump, the direct/origin-map/fan-out choice, refusals,
// reply-subscription coverage and serve registrations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_node.h"
#include "rt/task.h"
#include "zura/channel/channel_id.h"
#include "zura/rpc/bounded_lru.h"
#include "zura/rpc/preflight.h"
#include "zura/rpc/reply_subscriptions.h"
#include "zura/rpc/response_routing.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_wire.h"
#include "zura/rpc/serve_handle.h"
#include "zura/rpc/server_fold.h"

namespace zav::zura {
namespace {

using base::Bytes;
using rpctest::RecordingNode;
using rpctest::SentFrame;
using rpctest::SentVia;
using rpctest::run;
using rpctest::small_runtime;

constexpr uint64_t kSender = 11;

RpcResponsePayload ok(std::string_view body) {
  RpcResponsePayload r;
  r.body = Bytes::copy_from(body);
  return r;
}

// The response a routed frame carries.
RpcResponsePayload payload_of(const SentFrame& f) {
  auto r = RpcResponsePayload::decode(f.frame.slice(kRpcPrefixSize));
  EXPECT_TRUE(r.has_value());
  return r ? *r : RpcResponsePayload{};
}

TEST(BoundedLru, CapacityAndRecency) {
  BoundedLru<uint64_t, int> lru;
  for (uint64_t k = 0; k < BoundedLru<uint64_t, int>::kCapacity; ++k) lru.insert(k, static_cast<int>(k));
  EXPECT_EQ(lru.size(), 4096u);
  EXPECT_EQ(lru.get(0), 0);        // saves key 0; key 1 is now the oldest
  lru.insert(5, 500);              // an existing key: replaced, nothing evicted
  EXPECT_EQ(lru.size(), 4096u);
  EXPECT_EQ(lru.get(5), 500);
  lru.insert(4096, 1);             // the 4097th key evicts the least recent
  EXPECT_EQ(lru.size(), 4096u);
  EXPECT_FALSE(lru.get(1).has_value());
  EXPECT_TRUE(lru.get(0).has_value());
  lru.insert(4097, 2);
  EXPECT_FALSE(lru.get(2).has_value());
  EXPECT_EQ(lru.remove(4097), 2);
  EXPECT_FALSE(lru.remove(4097).has_value());
  EXPECT_EQ(lru.size(), 4095u);
}

TEST(ReplyChannels, NamesHashesAndStreams) {
  auto ch = make_reply_channel("svc", 0xAB);
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(*ch->name, "svc.replies.00000000000000ab");
  EXPECT_EQ(ch->hash, channel_hash("svc.replies.00000000000000ab"));
  EXPECT_EQ(ch->stream_id, ch->hash | (uint64_t{1} << 48));
  EXPECT_FALSE(make_reply_channel("Bad Name", 1).has_value());
  // The longest service whose reply channel still fits 255 bytes.
  EXPECT_TRUE(make_reply_channel(std::string(230, 'a'), ~uint64_t{0}).has_value());
  EXPECT_FALSE(make_reply_channel(std::string(231, 'a'), 0).has_value());
}

TEST(ReplyDestinations, RecordedOnlyForDirectRequestsOfKnownPeers) {
  RecordingNode node;
  const uint64_t origin = node.add_peer(kSender, 1);
  auto request = [&](uint64_t call_id) {
    RpcRequestPayload r;
    r.service = "svc";
    return *build_request_frame(origin, call_id, 9, r);
  };
  struct Case {
    const char* what;
    RpcInboundEvent event;
    bool cached;
  };
  const std::vector<Case> cases = {
      {"direct request", {request(1), 9, origin, kSender}, true},
      {"relayed request", {request(2), 9, origin + 1, kSender}, false},
      {"unknown peer", {request(3), 9, origin, kSender + 1}, false},
      {"no sender", {request(4), 9, origin, 0}, false},
      {"cancel", {build_cancel_frame(origin, 5, 9), 9, origin, kSender}, false},
      {"short frame", {Bytes(std::vector<uint8_t>(20, RPC_KIND_REQUEST)), 9, origin, kSender}, false},
  };
  ReplyDestinationCache cache;
  for (const auto& c : cases) {
    const size_t before = cache.size();
    cache_authenticated_response_destination(node, cache, c.event);
    EXPECT_EQ(cache.size() - before, c.cached ? 1u : 0u) << c.what;
  }
  EXPECT_EQ(cache.get(RpcCallKey{kSender, origin, 1}), kSender);
}

// One response through publish_response_to_caller, per routing situation.
TEST(PublishResponse, DirectThenOriginMapThenFanOut) {
  auto runtime = small_runtime();
  auto node = std::make_shared<RecordingNode>();
  node->add_peer(1, 1);                       // with a session
  node->add_peer(2, 2, /*session=*/false);    // known, no session
  node->add_origin(0xA0, 1);                  // origin known to the node
  node->add_peer(3, 3);
  node->fail_sends_to(3);
  auto ch = *make_reply_channel("svc", 0xA0);
  auto unknown = *make_reply_channel("svc", 0xB0);
  const Bytes frame = build_response_frame(RecordingNode::kOwnOrigin, 77, ok("hi"));

  struct Case {
    const char* what;
    std::optional<uint64_t> destination;
    const CachedReplyChannel* channel;
    uint64_t origin;
    bool direct_only;
    std::optional<SentVia> via;
    uint64_t peer;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"cached destination", 1, &ch, 0xA0, false, SentVia::Direct, 1, false},
      {"destination without session, public", 2, &ch, 0xA0, false, SentVia::Publish, 0, false},
      {"destination without session, direct-only", 2, &ch, 0xA0, true, std::nullopt, 0, false},
      {"origin map", std::nullopt, &ch, 0xA0, false, SentVia::Direct, 1, false},
      {"unknown origin, public", std::nullopt, &unknown, 0xB0, false, SentVia::Publish, 0, false},
      {"no destination, direct-only", std::nullopt, &ch, 0xA0, true, std::nullopt, 0, false},
      {"send failure: no fallback", 3, &ch, 0xA0, false, std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    const size_t before = node->sent().size();
    auto result = run(runtime, publish_response_to_caller(c.destination, node, c.channel->name, frame, c.origin,
                                                          c.channel->hash, c.channel->stream_id, c.direct_only));
    EXPECT_EQ(result.has_value(), !c.fails) << c.what;
    auto sent = node->sent();
    ASSERT_EQ(sent.size() - before, c.via ? 1u : 0u) << c.what;
    if (!c.via) continue;
    const SentFrame& f = sent.back();
    EXPECT_EQ(f.via, *c.via) << c.what;
    EXPECT_EQ(f.route, c.channel->hash) << c.what;
    EXPECT_EQ(rpc_frame_route(f.frame.span()), c.channel->hash) << c.what;
    EXPECT_EQ(f.frame.size(), frame.size() + 8) << c.what;
    EXPECT_EQ(payload_of(f), ok("hi")) << c.what;
    if (f.via == SentVia::Direct) {
      EXPECT_EQ(f.peer, c.peer) << c.what;
      EXPECT_EQ(f.stream_id, c.channel->stream_id) << c.what;
      EXPECT_TRUE(f.reliable) << c.what;
    } else {
      EXPECT_EQ(f.channel, *c.channel->name) << c.what;
    }
  }
}

class UnaryPublisherTest : public ::testing::Test {
 protected:
  UnaryPublisherTest() {
    auto [tx, rx] = make_response_job_queue();
    jobs_.emplace(std::move(tx));
    receiver_.emplace(std::move(rx));
    origin_ = node_->add_peer(kSender, 4);
  }
  std::shared_ptr<UnaryResponsePublisher> publisher(std::string service = "svc",
                                                    base::Duration wait = UnaryResponsePublisher::kDefaultRoomWait) {
    return std::make_shared<UnaryResponsePublisher>(node_, std::move(service), destinations_, channels_, *jobs_,
                                                    wait);
  }
  void start_pump(bool direct_only = false) {
    pump_ = rt::spawn(runtime_, run_response_pump(node_, std::move(*receiver_), direct_only));
    receiver_.reset();
  }

  std::shared_ptr<rt::Runtime> runtime_ = small_runtime();
  std::shared_ptr<RecordingNode> node_ = std::make_shared<RecordingNode>();
  std::shared_ptr<ReplyDestinationCache> destinations_ = std::make_shared<ReplyDestinationCache>();
  std::shared_ptr<ReplyChannelCache> channels_ = std::make_shared<ReplyChannelCache>();
  std::optional<ResponseJobSender> jobs_;
  std::optional<ResponseJobReceiver> receiver_;
  rt::TaskHandle<void> pump_;
  uint64_t origin_ = 0;
};

TEST_F(UnaryPublisherTest, AnswersTheCachedDestinationAndForgetsIt) {
  start_pump();
  auto pub = publisher();
  const RpcCallKey call{kSender, origin_, 5};
  destinations_->insert(call, kSender);
  run(runtime_, pub->publish(call, ok("answer")));
  auto sent = node_->wait_sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].via, SentVia::Direct);
  EXPECT_EQ(sent[0].peer, kSender);
  const auto header = RpcFrameHeader::parse(sent[0].frame.span());
  EXPECT_EQ(header->kind, RPC_KIND_RESPONSE);
  EXPECT_EQ(header->origin, RecordingNode::kOwnOrigin);
  EXPECT_EQ(header->call_id, 5u);
  EXPECT_EQ(payload_of(sent[0]), ok("answer"));
  EXPECT_EQ(destinations_->size(), 0u);
  EXPECT_EQ(*channels_->get(origin_)->name, reply_channel_name("svc", origin_));
}

TEST_F(UnaryPublisherTest, OversizedAnswersBecomeStatusSix) {
  start_pump();
  auto pub = publisher();
  run(runtime_, pub->publish({kSender, origin_, 6}, ok(std::string(kMaxRpcFrameSize, 'x'))));
  auto sent = node_->wait_sent(1);
  ASSERT_EQ(sent.size(), 1u);
  const auto r = payload_of(sent[0]);
  EXPECT_EQ(r.status, RpcStatus::Internal());
  EXPECT_EQ(std::string(r.body.as_string_view()).rfind("response frame too large (", 0), 0u);
  EXPECT_LE(sent[0].frame.size(), kMaxRpcFrameSize);
}

TEST_F(UnaryPublisherTest, UnanswerableServiceDropsAndLeavesNoDestination) {
  start_pump();
  auto pub = publisher(std::string(240, 'a'));
  const RpcCallKey call{kSender, origin_, 7};
  destinations_->insert(call, kSender);
  run(runtime_, pub->publish(call, ok("lost")));
  EXPECT_EQ(pub->dropped(), 1u);
  EXPECT_EQ(destinations_->size(), 0u);
  EXPECT_EQ(check_serve_name(std::string(240, 'a')).error().to_string().rfind("invalid service name: ", 0), 0u);
  EXPECT_TRUE(check_serve_name(std::string(230, 'a')).has_value());
}

TEST_F(UnaryPublisherTest, AFullQueueDiscardsDenialsButAnswersWaitForRoom) {
  for (size_t i = 0; i < kResponseJobQueueCapacity; ++i)
    ASSERT_TRUE(emit_admission_denial(*node_, *jobs_, "svc", 0, i, kSender, CoarseAdmissionReason::Denied));
  EXPECT_FALSE(emit_admission_denial(*node_, *jobs_, "svc", 0, 9999, kSender, CoarseAdmissionReason::Denied));

  // A handler's answer waits for room instead of being lost.
  auto pub = publisher();
  auto answer = rt::spawn(runtime_, pub->publish({kSender, origin_, 4242}, ok("late")));
  start_pump();
  auto joined = rt::block_on(runtime_, answer.join());
  ASSERT_TRUE(joined.has_value());
  auto sent = node_->wait_sent(kResponseJobQueueCapacity + 1);
  ASSERT_EQ(sent.size(), kResponseJobQueueCapacity + 1);
  EXPECT_EQ(pub->dropped(), 0u);
  // In queue order: the denials, then the answer.
  EXPECT_EQ(payload_of(sent[0]).status, RpcStatus::AdmissionDenied());
  EXPECT_EQ(RpcFrameHeader::parse(sent.back().frame.span())->call_id, 4242u);
  EXPECT_EQ(payload_of(sent.back()), ok("late"));
}

TEST_F(UnaryPublisherTest, TheWaitForRoomIsBounded) {
  for (size_t i = 0; i < kResponseJobQueueCapacity; ++i)
    ASSERT_TRUE(emit_admission_denial(*node_, *jobs_, "svc", 0, i, kSender, CoarseAdmissionReason::Denied));
  auto pub = publisher("svc", base::Duration::from_millis(20));
  run(runtime_, pub->publish({kSender, origin_, 1}, ok("given up")));
  EXPECT_EQ(pub->dropped(), 1u);
}

TEST_F(UnaryPublisherTest, RefusalsGoToTheSendersReplyChannel) {
  start_pump(/*direct_only=*/true);
  // A known sender: its entity names the reply origin.
  ASSERT_TRUE(emit_admission_denial(*node_, *jobs_, "svc", 0xDEAD, 1, kSender, CoarseAdmissionReason::Unavailable));
  // An unknown sender without a session: the fallback origin, and under the
  // direct-only rule nothing leaves.
  ASSERT_TRUE(emit_admission_denial(*node_, *jobs_, "svc", 0xDEAD, 2, 99, CoarseAdmissionReason::Denied));
  run(runtime_, emit_capability_denial(node_, "svc", 0xDEAD, 3, kSender));
  auto sent = node_->wait_sent(2);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& f : sent) {
    EXPECT_EQ(f.via, SentVia::Direct);
    EXPECT_EQ(f.peer, kSender);
    EXPECT_EQ(f.route, make_reply_channel("svc", origin_)->hash);
  }
  const auto by_call = [&](uint64_t id) {
    for (const auto& f : sent)
      if (RpcFrameHeader::parse(f.frame.span())->call_id == id) return payload_of(f);
    ADD_FAILURE() << "call " << id << " not sent";
    return RpcResponsePayload{};
  };
  EXPECT_EQ(by_call(1), admission_denial_payload(CoarseAdmissionReason::Unavailable));
  EXPECT_EQ(by_call(3), capability_denial_payload("svc"));
  EXPECT_EQ(refusal_reply_origin(*node_, 99, 0xDEAD), 0xDEADu);
}

// The unary road on the serving side: the worker records the destination,
// the fold runs the handler, the publisher queues, the pump answers the
// delivering peer, and nothing of the call is left behind.
class EchoHandler final : public RpcHandler {
 public:
  rt::Task<RpcHandlerResult> call(RpcContext ctx) override {
    RpcResponsePayload r;
    r.body = ctx.request.body;
    co_return r;
  }
};

TEST_F(UnaryPublisherTest, AServedCallIsAnsweredOnceAndLeavesNoState) {
  start_pump();
  auto fold = std::make_shared<RpcServerFold>(std::make_shared<EchoHandler>(), publisher(), runtime_->executor());
  RpcRequestPayload req;
  req.service = "svc";
  req.body = Bytes::copy_from("ping");
  const RpcInboundEvent event{*build_request_frame(origin_, 31, channel_hash("svc.requests"), req),
                              channel_hash("svc.requests"), origin_, kSender};
  cache_authenticated_response_destination(*node_, *destinations_, event);
  EXPECT_EQ(destinations_->size(), 1u);
  fold->apply_frame(kSender, event, std::nullopt);

  auto sent = node_->wait_sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].via, SentVia::Direct);
  EXPECT_EQ(sent[0].peer, kSender);
  EXPECT_EQ(sent[0].route, make_reply_channel("svc", origin_)->hash);
  EXPECT_EQ(RpcFrameHeader::parse(sent[0].frame.span())->call_id, 31u);
  EXPECT_EQ(payload_of(sent[0]), ok("ping"));
  EXPECT_EQ(destinations_->size(), 0u);
  EXPECT_EQ(fold->in_flight(), 0u);
}

TEST(ReplySubscriptions, CoverOnlyTheRecordedName) {
  ReplySubscriptionMap map;
  map.insert(ReplySubscriptionKey{1, 0x10}, ReplySubscription{"svc.replies.00000000000000aa", nullptr});
  struct Case {
    uint64_t target;
    uint64_t hash;
    std::string_view name;
    bool covered;
  };
  const std::vector<Case> cases = {
      {1, 0x10, "svc.replies.00000000000000aa", true},
      {1, 0x10, "svc.replies.00000000000000ab", false},  // same hash, other name
      {2, 0x10, "svc.replies.00000000000000aa", false},  // other target
      {1, 0x11, "svc.replies.00000000000000aa", false},  // other hash
  };
  for (const auto& c : cases)
    EXPECT_EQ(reply_subscription_covers(map, c.target, c.hash, c.name), c.covered) << c.target << " " << c.hash;
}

TEST(ServeRegistrations, ReleaseWithdrawsOnceWithItsOwnRegistration) {
  auto node = std::make_shared<RecordingNode>();
  const uint64_t key = channel_hash(request_channel_name("svc"));
  {
    ServeHandle first("svc", node, key, RpcRegistration{1});
    ServeHandle moved = std::move(first);  // the moved-from handle withdraws nothing
    moved.release();
    moved.release();
  }
  { ServeHandle second("svc", node, key, RpcRegistration{2}); }
  EXPECT_EQ(node->unregistered, (std::vector<std::pair<uint64_t, uint64_t>>{{key, 1}, {key, 2}}));
  EXPECT_EQ(node->removed_services,
            (std::vector<std::pair<std::string, uint64_t>>{{"svc", 1}, {"svc", 2}}));
}

TEST(ServeRegistrations, ErrorTexts) {
  RegisteredServiceError registration;
  const std::vector<std::pair<ServeError, std::string>> cases = {
      {ServeError::invalid_name("channel name is empty"), "invalid service name: channel name is empty"},
      {ServeError::already_serving("svc"), "already serving service `svc` on this node"},
      {ServeError::pricing_not_enforceable("t"),
       "tool `t` announces pricing_terms but this serve path cannot enforce payment — serve paid tools via "
       "Zura::serve_tool_paid, or publish via ServerPublisher::publish_tools with payment_admission"},
      {ServeError::pricing_missing("t"),
       "tool `t` is served through the payment gate but announces no pricing_terms — attach terms to the "
       "descriptor, or serve it free via Zura::serve_tool"},
      {ServeError::no_node_authority("svc"),
       "protected service `svc` requires an installed node authority; adopt one before serving"},
      {ServeError::invalid_protected_registration(registration),
       "invalid protected registration: protected registration requires an org-protected admission mode, not "
       "PublicAuthenticated"},
      {ServeError::subnet_export_not_authorized("svc: ProviderAuthorityUnavailable"),
       "subnet export not authorized: svc: ProviderAuthorityUnavailable"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

}  // namespace
}  // namespace zav::zura
