// The duplex call state machine, driven by frames on a real runtime.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "recording_node.h"
#include "script_handler.h"
#include "zura/rpc/duplex_server.h"

namespace zav::zura {
namespace {

using namespace streamtest;
using rpctest::small_runtime;

constexpr uint16_t kDx = FLAG_RPC_CLIENT_STREAMING_REQUEST | FLAG_RPC_STREAMING_RESPONSE;

std::vector<std::string> chunk_bodies(const std::vector<RpcResponsePayload>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs)
    if (r.status.is_ok() && only_stream_marker(r, "continue")) out.push_back(text(r));
  return out;
}

class DuplexFoldTest : public ::testing::Test {
 protected:
  void SetUp() override { make_fold(small_runtime()); }
  void make_fold(std::shared_ptr<rt::Runtime> runtime) {
    runtime_ = std::move(runtime);
    fold_ = std::make_shared<RpcDuplexFold>(handler_, publisher_, runtime_->executor());
    fold_->set_metrics(metrics_);
  }
  void apply(const RpcInboundEvent& e) { fold_->apply_inbound(e); }
  void wait_idle() {
    EXPECT_TRUE(eventually([&] { return metrics_->handler_in_flight.load() == 0; }));
    EXPECT_TRUE(eventually([&] { return fold_->in_flight() == 0 && fold_->open_uploads() == 0; }));
  }

  std::shared_ptr<Gates> gates_ = std::make_shared<Gates>();
  std::shared_ptr<ScriptHandler> handler_ = std::make_shared<ScriptHandler>(gates_);
  std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
  std::shared_ptr<ServiceMetricsAtomic> metrics_ = std::make_shared<ServiceMetricsAtomic>();
  std::shared_ptr<rt::Runtime> runtime_;
  std::shared_ptr<RpcDuplexFold> fold_;
};

TEST_F(DuplexFoldTest, ARequestNeedsBothStreamingFlags) {
  const std::string text_flags =
      "REQUEST on a duplex service must set FLAG_RPC_CLIENT_STREAMING_REQUEST and FLAG_RPC_STREAMING_RESPONSE";
  const std::vector<uint16_t> refused = {FLAG_RPC_CLIENT_STREAMING_REQUEST, FLAG_RPC_STREAMING_RESPONSE, 0,
                                         FLAG_RPC_TRACE_CONTEXT | REQUEST_END};
  for (size_t i = 0; i < refused.size(); ++i) apply(request_event(request("emit:1", refused[i]), 1 + i));
  std::vector<uint8_t> empty(kRpcPrefixSize, 0);
  empty[0] = RPC_KIND_REQUEST;
  empty[rpc_offset::kCallId] = 9;
  base::store_le<uint64_t>(empty.data() + rpc_offset::kOrigin, kOrigin);
  apply(raw_event(std::move(empty)));
  apply(request_event(request("gate:0", kDx), 10));
  apply(request_event(request("gate:0", kDx), 10));

  for (size_t i = 0; i < refused.size(); ++i) {
    auto rs = publisher_->wait_terminal(key(1 + i));
    ASSERT_EQ(rs.size(), 1u) << "flags " << refused[i];
    EXPECT_EQ(rs[0].status, RpcStatus::Internal());
    EXPECT_EQ(text(rs[0]), text_flags);
    EXPECT_TRUE(only_stream_marker(rs[0], "end"));
  }
  auto malformed = publisher_->wait_terminal(key(9));
  EXPECT_EQ(malformed[0].status, RpcStatus::BadRequest());
  EXPECT_EQ(text(malformed[0]), "malformed request: truncated payload at service length");
  EXPECT_TRUE(only_stream_marker(malformed[0], "end"));
  auto dup = publisher_->wait_terminal(key(10));
  EXPECT_EQ(text(dup[0]), "duplicate REQUEST for already-in-flight call_id");
  EXPECT_TRUE(only_stream_marker(dup[0], "end"));
  EXPECT_TRUE(eventually([&] { return handler_->invocations() == 1; }));
  gates_->open(0);
  ASSERT_TRUE(eventually([&] { return publisher_->for_key(key(10)).size() == 2; }));
  wait_idle();
  EXPECT_EQ(handler_->invocations(), 1u) << "no refused REQUEST runs the handler";
}

TEST_F(DuplexFoldTest, BothDirectionsStreamIndependently) {
  // The upload ends with the REQUEST; the sink still works.
  apply(request_event(request("readall;emit:3", kDx | REQUEST_END), 1));
  // Reads and writes interleave; chunks flow without any grant.
  apply(request_event(request("read:1;emit:1;read:1;emit:1;readall", kDx), 2));
  apply(chunk_event(2, "a"));
  apply(stream_grant_event(2, 4));  // ignored: no response window
  apply(chunk_event(2, ""));
  apply(chunk_event(2, "", REQUEST_END));
  // Returns without reading: the upload still open is closed.
  apply(request_event(request("", kDx), 3));

  auto one = publisher_->wait_terminal(key(1));
  EXPECT_EQ(chunk_bodies(one), (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(one.size(), 4u);
  EXPECT_EQ(one.back().status, RpcStatus::Ok());
  EXPECT_TRUE(only_stream_marker(one.back(), "end"));
  EXPECT_TRUE(one.back().body.empty());
  EXPECT_TRUE(handler_->for_call(1).ended);

  auto two = publisher_->wait_terminal(key(2));
  EXPECT_EQ(chunk_bodies(two), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(two.back().status, RpcStatus::Ok());
  EXPECT_EQ(handler_->for_call(2).read, (std::vector<std::string>{"a", ""}));

  auto three = publisher_->wait_terminal(key(3));
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0].status, RpcStatus::Ok());
  wait_idle();
  apply(chunk_event(3, "late"));  // dropped without an answer
  EXPECT_EQ(publisher_->for_key(key(3)).size(), 1u);
  EXPECT_EQ(metrics_->streaming_chunks_emitted_total.load(), 5u);
}

TEST_F(DuplexFoldTest, CancelAnswersCancelledAfterTheQueuedChunks) {
  apply(request_event(request("cancel;emit:2", kDx), 1));
  ASSERT_TRUE(eventually([&] { return handler_->invocations() == 1; }));
  apply(cancel_event(1));
  EXPECT_EQ(fold_->in_flight(), 0u);
  EXPECT_EQ(fold_->open_uploads(), 0u);
  auto rs = publisher_->wait_terminal(key(1));
  EXPECT_EQ(chunk_bodies(rs), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(rs.back().status, RpcStatus::Cancelled());
  EXPECT_EQ(text(rs.back()), "server observed CANCEL during duplex handler execution");
  EXPECT_TRUE(rs.back().headers.empty());

  // After the CANCEL the key is free for a new call.
  apply(request_event(request("", kDx | REQUEST_END), 1));
  ASSERT_TRUE(eventually([&] { return publisher_->for_key(key(1)).size() == 4; }));
  EXPECT_EQ(publisher_->for_key(key(1)).back().status, RpcStatus::Ok());
  wait_idle();
}

TEST_F(DuplexFoldTest, OutcomesAndDeadlines) {
  const uint64_t soon = base::process_clock().wall_ns() + 50'000'000;
  struct Case {
    RpcRequestPayload req;
    std::vector<std::string> chunks;
    RpcStatus status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {request("emit:1;fail:boom", kDx | REQUEST_END), {"0"}, RpcStatus::Internal(), "boom"},
      {request("app:0x8000", kDx | REQUEST_END), {}, RpcStatus::Application(0x8000), "app-body"},
      {request("emit:2;throw:kaput", kDx | REQUEST_END), {"0", "1"}, RpcStatus::Internal(),
       "handler panicked: kaput"},
      {request("throwint", kDx | REQUEST_END), {}, RpcStatus::Internal(), "handler panicked: <non-string panic>"},
      {request("emit:1", kDx, {}, 1), {}, RpcStatus::Internal(), "duplex handler deadline_ns already expired at spawn"},
      {request("emit:1;forever", kDx, {}, soon), {"0"}, RpcStatus::Internal(), "duplex handler deadline_ns exceeded"},
  };
  for (size_t i = 0; i < cases.size(); ++i) apply(request_event(cases[i].req, 30 + i));
  for (size_t i = 0; i < cases.size(); ++i) {
    auto rs = publisher_->wait_terminal(key(30 + i));
    EXPECT_EQ(chunk_bodies(rs), cases[i].chunks) << i;
    EXPECT_EQ(rs.size(), cases[i].chunks.size() + 1) << i;
    EXPECT_EQ(rs.back().status, cases[i].status) << i;
    EXPECT_EQ(text(rs.back()), cases[i].body) << i;
    EXPECT_TRUE(rs.back().headers.empty()) << i;
  }
  wait_idle();
  EXPECT_EQ(handler_->invocations(), cases.size() - 1) << "a deadline passed at spawn runs no handler";
  EXPECT_TRUE(handler_->for_call(35).context.cancellation.is_cancelled());
  EXPECT_EQ(metrics_->handler_panics_total.load(), 2u);
  EXPECT_EQ(metrics_->handler_duration_count.load(), cases.size());
}

TEST_F(DuplexFoldTest, FullQueuesLoseChunksAndFailTheCall) {
  // Requests: the one reactor thread is held while 1025 chunks arrive.
  make_fold(small_runtime(1));
  {
    ReactorHold hold(runtime_);
    apply(request_event(request("readall", kDx), 1));
    for (int i = 1; i <= 1024; ++i) apply(chunk_event(1, std::to_string(i)));
    apply(chunk_event(1, "", REQUEST_END));
  }
  auto rs = publisher_->wait_terminal(key(1));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(text(rs[0]), "1 request chunks dropped");
  EXPECT_EQ(handler_->for_call(1).read.size(), 1023u);

  // Responses: the forwarder is held on its first chunk while the handler
  // writes 1025 more.
  publisher_->hold();
  apply(request_event(request("emit:1;gate:0;emit:1025", kDx | REQUEST_END), 2));
  publisher_->wait_held(1);
  gates_->open(0);
  ASSERT_TRUE(eventually([&] { return metrics_->streaming_chunks_dropped_total.load() == 1; }));
  publisher_->release();
  auto out = publisher_->wait_terminal(key(2));
  ASSERT_EQ(out.size(), 1026u);
  EXPECT_EQ(out.back().status, RpcStatus::Internal());
  EXPECT_EQ(text(out.back()), "1 response chunks dropped");
  wait_idle();
}

TEST_F(DuplexFoldTest, CreditsFollowTheHandlersReadingIncludingTheRequestBody) {
  RecordingEmitter grants;
  fold_->with_grant_emitter(grants.emitter());
  const RpcHeaders window = {RpcHeader::text("ZRPC-Request-Window-Initial", "0")};
  apply(request_event(request("read:1;emit:1", kDx, window), 1));
  apply(chunk_event(1, "a"));
  apply(chunk_event(1, "b"));  // not read
  apply(request_event(request("readall", kDx, {RpcHeader::text("zrpc-request-window-initial", "x")}), 2));
  apply(chunk_event(2, "a", REQUEST_END));
  for (uint64_t id : {1, 2}) (void)publisher_->wait_terminal(key(id));
  wait_idle();
  EXPECT_EQ(grants.credits_for(1), 2u);
  EXPECT_EQ(grants.credits_for(2), 0u);
}

TEST_F(DuplexFoldTest, TheContextCarriesTheRequest) {
  const RpcHeaders headers = {RpcHeader::text("b", "2"), RpcHeader::text("TraceParent", "00-abc-def-01"),
                              RpcHeader::text("a", "1")};
  const uint64_t deadline = base::process_clock().wall_ns() + 60'000'000'000;
  apply(request_event(request("", kDx | REQUEST_END | FLAG_RPC_TRACE_CONTEXT, headers, deadline), 4, kOrigin + 5));
  apply(request_event(request("", kDx | REQUEST_END, headers), 5));
  (void)publisher_->wait_terminal(key(4, kOrigin + 5));
  (void)publisher_->wait_terminal(key(5));
  wait_idle();
  auto traced = handler_->for_call(4).context;
  EXPECT_EQ(traced.headers, headers);
  ASSERT_TRUE(traced.trace.has_value());
  EXPECT_EQ(traced.trace->traceparent, "00-abc-def-01");
  EXPECT_EQ(traced.caller_origin, kOrigin + 5);
  EXPECT_EQ(traced.deadline_ns, deadline);
  EXPECT_FALSE(handler_->for_call(5).context.trace.has_value());
}

TEST_F(DuplexFoldTest, ReRequestAfterCancelKeepsTheNewCallsEntries) {
  apply(request_event(request("gate:0", kDx), 7));
  ASSERT_TRUE(eventually([&] { return handler_->invocations() == 1; }));
  apply(cancel_event(7));
  apply(request_event(request("readall;emit:1", kDx), 7));
  ASSERT_TRUE(eventually([&] { return handler_->invocations() == 2; }));
  gates_->open(0);
  ASSERT_TRUE(eventually([&] { return publisher_->for_key(key(7)).size() == 1; }));
  EXPECT_EQ(fold_->in_flight(), 1u);
  EXPECT_EQ(fold_->open_uploads(), 1u);
  apply(chunk_event(7, "z", REQUEST_END));
  ASSERT_TRUE(eventually([&] { return publisher_->for_key(key(7)).size() == 3; }));
  EXPECT_EQ(handler_->invocation(1).read, (std::vector<std::string>{"z"}));
  EXPECT_EQ(publisher_->for_key(key(7)).back().status, RpcStatus::Ok());
  wait_idle();
}

}  // namespace
}  // namespace zav::zura
