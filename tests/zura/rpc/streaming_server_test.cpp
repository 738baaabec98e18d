// The server-streaming call state machine, driven by frames on a real
// runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "base/clock.h"
#include "recording_node.h"
#include "stream_support.h"
#include "zura/rpc/detail/stream_call.h"
#include "zura/rpc/streaming_server.h"

namespace zav::zura {
namespace {

using namespace streamtest;
using rpctest::small_runtime;

// Runs the request body as a script of ';'-separated steps:
//   emit:N     sends N chunks "0".."N-1" (numbering goes on across steps)
//   gate:G     waits until the test opens gate G
//   cancel     waits until the call is cancelled
//   fail:M     returns an internal error with message M
//   app:C      returns application status C with body "app-body"
//   throw:M    throws std::runtime_error(M);  throwint  throws 17
class ScriptHandler final : public RpcStreamingHandler {
 public:
  explicit ScriptHandler(std::shared_ptr<Gates> gates) : gates_(std::move(gates)) {}

  rt::Task<base::Result<void, RpcHandlerError>> call(RpcContext ctx, RpcResponseSink sink) override {
    {
      std::lock_guard lock(mu_);
      contexts_.push_back(ctx);
    }
    const std::string script(ctx.request.body.as_string_view());
    size_t next = 0;
    size_t pos = 0;
    while (pos <= script.size()) {
      size_t end = script.find(';', pos);
      if (end == std::string::npos) end = script.size();
      const std::string step = script.substr(pos, end - pos);
      pos = end + 1;
      const auto colon = step.find(':');
      const std::string verb = step.substr(0, colon);
      const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
      if (verb == "emit") {
        for (int i = 0, n = std::stoi(arg); i < n; ++i) {
          const bool queued = sink.try_send(Bytes(std::to_string(next++)));
          std::lock_guard lock(mu_);
          (queued ? sent_ : refused_)++;
        }
      } else if (verb == "gate") {
        co_await gates_->get(std::stoul(arg)).cancelled();
      } else if (verb == "cancel") {
        co_await ctx.cancellation.cancelled();
      } else if (verb == "fail") {
        co_return base::fail(RpcHandlerError::internal(arg));
      } else if (verb == "app") {
        co_return base::fail(RpcHandlerError::application(static_cast<uint16_t>(std::stoul(arg, nullptr, 0)),
                                                          Bytes::copy_from("app-body")));
      } else if (verb == "throw") {
        throw std::runtime_error(arg);
      } else if (verb == "throwint") {
        throw 17;
      }
    }
    co_return base::Result<void, RpcHandlerError>{};
  }

  size_t invocations() {
    std::lock_guard lock(mu_);
    return contexts_.size();
  }
  RpcContext context(size_t n) {
    std::lock_guard lock(mu_);
    return contexts_.at(n);
  }
  size_t refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }

 private:
  std::shared_ptr<Gates> gates_;
  std::mutex mu_;
  std::vector<RpcContext> contexts_;
  size_t sent_ = 0;
  size_t refused_ = 0;
};

RpcHeaders window_header(std::string_view value, std::string_view name = "zrpc-stream-window-initial") {
  return {RpcHeader::text(name, value)};
}

std::vector<std::string> chunk_bodies(const std::vector<RpcResponsePayload>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs)
    if (r.status.is_ok() && only_stream_marker(r, "continue")) out.push_back(text(r));
  return out;
}

class StreamingFoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = small_runtime();
    fold_ = std::make_shared<RpcServerStreamingFold>(handler_, publisher_, runtime_->executor());
    fold_->set_metrics(metrics_);
  }
  void apply(const RpcInboundEvent& e) { fold_->apply_inbound(e); }
  void wait_idle() {
    EXPECT_TRUE(eventually([&] { return metrics_->handler_in_flight.load() == 0; }));
    EXPECT_TRUE(eventually([&] { return fold_->in_flight() == 0 && fold_->windows() == 0; }));
  }

  std::shared_ptr<Gates> gates_ = std::make_shared<Gates>();
  std::shared_ptr<ScriptHandler> handler_ = std::make_shared<ScriptHandler>(gates_);
  std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
  std::shared_ptr<ServiceMetricsAtomic> metrics_ = std::make_shared<ServiceMetricsAtomic>();
  std::shared_ptr<rt::Runtime> runtime_;
  std::shared_ptr<RpcServerStreamingFold> fold_;
};

TEST_F(StreamingFoldTest, RefusalsCarryTheEndMarkerAndIgnoredFramesChangeNothing) {
  // Too short to name a call, a REQUEST without its route, kinds this
  // server does not take.
  apply(raw_event(std::vector<uint8_t>(20, RPC_KIND_REQUEST)));
  apply(raw_event(std::vector<uint8_t>(28, RPC_KIND_REQUEST)));
  apply(event(insert_rpc_route(build_response_frame(kOrigin, 5, RpcResponsePayload{}), kRoute)));
  apply(chunk_event(5, "x"));
  apply(event(insert_rpc_route(build_request_grant_frame(kOrigin, 5, 3), kRoute)));

  std::vector<uint8_t> empty(kRpcPrefixSize, 0);
  empty[0] = RPC_KIND_REQUEST;
  empty[rpc_offset::kCallId] = 1;
  base::store_le<uint64_t>(empty.data() + rpc_offset::kOrigin, kOrigin);
  apply(raw_event(std::move(empty)));

  apply(request_event(request("gate:0"), 2));
  apply(request_event(request("gate:0"), 2));  // duplicate while in flight
  // Served although it lacks the streaming flag and its deadline passed.
  apply(request_event(request("emit:1", 0, {}, 1), 3));

  auto malformed = publisher_->wait_terminal(key(1));
  ASSERT_EQ(malformed.size(), 1u);
  EXPECT_EQ(malformed[0].status, RpcStatus::BadRequest());
  EXPECT_EQ(text(malformed[0]), "malformed request: truncated payload at service length");
  EXPECT_TRUE(only_stream_marker(malformed[0], "end"));

  auto dup = publisher_->wait_terminal(key(2));
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].status, RpcStatus::Internal());
  EXPECT_EQ(text(dup[0]), "duplicate REQUEST for already-in-flight call_id");
  EXPECT_TRUE(only_stream_marker(dup[0], "end"));
  auto served = publisher_->wait_terminal(key(3));
  // The first call under key 2 runs on.
  EXPECT_TRUE(eventually([&] { return fold_->in_flight() == 1; }));
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(chunk_bodies(served), (std::vector<std::string>{"0"}));
  EXPECT_EQ(served[1].status, RpcStatus::Ok());

  gates_->open(0);
  ASSERT_TRUE(eventually([&] { return publisher_->for_key(key(2)).size() == 2; }));
  EXPECT_EQ(publisher_->for_key(key(2))[1].status, RpcStatus::Ok());
  wait_idle();
  EXPECT_EQ(handler_->invocations(), 2u);
  EXPECT_EQ(publisher_->all().size(), 5u);
}

TEST_F(StreamingFoldTest, HandlerOutcomesEndTheStreamOnce) {
  struct Case {
    std::string script;
    std::vector<std::string> chunks;
    RpcStatus status;
    std::string body;
    bool end_header;
  };
  const std::vector<Case> cases = {
      {"", {}, RpcStatus::Ok(), "", true},
      {"emit:3", {"0", "1", "2"}, RpcStatus::Ok(), "", true},
      {"emit:2;fail:boom", {"0", "1"}, RpcStatus::Internal(), "boom", false},
      {"app:0x8000", {}, RpcStatus::Application(0x8000), "app-body", false},
      {"emit:1;throw:kaput", {"0"}, RpcStatus::Internal(), "handler panicked: kaput", false},
      {"throwint", {}, RpcStatus::Internal(), "handler panicked: <non-string panic>", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) apply(request_event(request(cases[i].script), 100 + i));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto rs = publisher_->wait_terminal(key(100 + i));
    ASSERT_EQ(rs.size(), c.chunks.size() + 1) << c.script;
    EXPECT_EQ(chunk_bodies(rs), c.chunks) << c.script;
    EXPECT_EQ(rs.back().status, c.status) << c.script;
    EXPECT_EQ(text(rs.back()), c.body) << c.script;
    if (c.end_header) {
      EXPECT_TRUE(only_stream_marker(rs.back(), "end")) << c.script;
    } else {
      EXPECT_TRUE(rs.back().headers.empty()) << c.script;
    }
  }
  wait_idle();
  EXPECT_EQ(metrics_->handler_invocations_total.load(), cases.size());
  EXPECT_EQ(metrics_->handler_panics_total.load(), 2u);
  EXPECT_EQ(metrics_->handler_duration_count.load(), cases.size());
  EXPECT_EQ(metrics_->streaming_chunks_emitted_total.load(), 6u);
  EXPECT_EQ(metrics_->streaming_chunks_dropped_total.load(), 0u);
}

TEST_F(StreamingFoldTest, TheContextCarriesTheCallAndTheTraceOnlyWhenFlagged) {
  const RpcHeaders headers = {RpcHeader::text("traceparent", "00-abc-def-01"), RpcHeader::text("x", "1")};
  apply(request_event(request("", FLAG_RPC_TRACE_CONTEXT, headers), 1));
  apply(request_event(request("", 0, headers), 2, kOrigin + 1));
  (void)publisher_->wait_terminal(key(1));
  (void)publisher_->wait_terminal(key(2, kOrigin + 1));
  wait_idle();
  auto c0 = handler_->context(0);
  auto c1 = handler_->context(1);
  const RpcContext& traced = c0.call_id == 1 ? c0 : c1;
  const RpcContext& plain = c0.call_id == 1 ? c1 : c0;
  ASSERT_TRUE(traced.trace.has_value());
  EXPECT_EQ(traced.trace->traceparent, "00-abc-def-01");
  EXPECT_EQ(traced.caller_origin, kOrigin);
  EXPECT_EQ(traced.sender_node_id, kSender);
  EXPECT_EQ(traced.request.headers, headers);
  EXPECT_FALSE(traced.admission.has_value());
  EXPECT_FALSE(plain.trace.has_value());
  EXPECT_EQ(plain.caller_origin, kOrigin + 1);
  EXPECT_EQ(plain.call_id, 2u);
}

TEST(StreamWindowHeader, OnlyTheFirstHeaderOfTheNameCountsAndMustParse) {
  struct Case {
    RpcHeaders headers;
    std::optional<uint32_t> window;
  };
  const std::string name = "zrpc-stream-window-initial";
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {window_header("0"), 0u},
      {window_header("+5"), 5u},
      {window_header("4294967295"), 4294967295u},
      {window_header("7", "ZRPC-Stream-Window-INITIAL"), 7u},
      {window_header("-1"), std::nullopt},
      {window_header("5 "), std::nullopt},
      {window_header(" 5"), std::nullopt},
      {window_header(""), std::nullopt},
      {window_header("+"), std::nullopt},
      {window_header("4294967296"), std::nullopt},
      {{RpcHeader::text(name, "abc"), RpcHeader::text(name, "4")}, std::nullopt},
      {{RpcHeader{name, Bytes(std::vector<uint8_t>{0xff, '1'})}}, std::nullopt},
      {window_header("3", "zrpc-stream-window-initia"), std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(detail::parse_window_header(cases[i].headers, name), cases[i].window) << "case " << i;
}

TEST_F(StreamingFoldTest, AWindowHoldsChunksBackUntilGrantsArrive) {
  apply(request_event(request("emit:5", 0, window_header("2", "Zrpc-Stream-Window-Initial")), 1));
  apply(request_event(request("emit:1", 0, window_header("0")), 2));
  EXPECT_EQ(fold_->windows(), 2u);
  ASSERT_TRUE(eventually([&] { return publisher_->for_key(key(1)).size() == 2; }));

  // Grants of the wrong size or without credits, and grants for calls
  // without a window, change nothing.
  auto grant = build_stream_grant_frame(kOrigin, 1, kRoute, 7);
  std::vector<uint8_t> short_grant(grant.data(), grant.data() + 35);
  std::vector<uint8_t> long_grant(grant.data(), grant.data() + 36);
  long_grant.push_back(0);
  apply(raw_event(short_grant));
  apply(raw_event(long_grant));
  apply(stream_grant_event(1, 0));
  apply(stream_grant_event(99, 5));
  apply(stream_grant_event(1, 1));
  ASSERT_TRUE(eventually([&] { return publisher_->for_key(key(1)).size() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(publisher_->for_key(key(1)).size(), 3u) << "only the one good grant may release a chunk";
  EXPECT_TRUE(publisher_->for_key(key(2)).empty()) << "a window of 0 lets nothing out";

  // The terminal response waits behind the held chunks.
  apply(stream_grant_event(1, 10));
  apply(stream_grant_event(2, 1));
  auto one = publisher_->wait_terminal(key(1));
  EXPECT_EQ(chunk_bodies(one), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(one.back().status, RpcStatus::Ok());
  auto two = publisher_->wait_terminal(key(2));
  EXPECT_EQ(chunk_bodies(two), (std::vector<std::string>{"0"}));
  wait_idle();
}

TEST_F(StreamingFoldTest, CancelReleasesAForwarderWaitingForCredit) {
  apply(request_event(request("emit:3", 0, window_header("0")), 1));
  ASSERT_TRUE(eventually([&] { return handler_->invocations() == 1; }));
  apply(cancel_event(99));  // not in flight: no effect
  EXPECT_EQ(fold_->in_flight(), 1u);
  apply(cancel_event(1));
  EXPECT_EQ(fold_->in_flight(), 0u);
  EXPECT_EQ(fold_->windows(), 0u);

  auto rs = publisher_->wait_terminal(key(1));
  ASSERT_EQ(rs.size(), 1u) << "no chunk gets out without credit";
  EXPECT_EQ(rs[0].status, RpcStatus::Cancelled());
  EXPECT_EQ(text(rs[0]), "server observed CANCEL during streaming handler execution");
  EXPECT_TRUE(rs[0].headers.empty());
  apply(stream_grant_event(1, 5));  // too late: the window is gone
  wait_idle();
  EXPECT_EQ(publisher_->all().size(), 1u);
}

TEST_F(StreamingFoldTest, AForwarderThatCannotGoOnEndsTheCallWithStatus6) {
  // A caller that opened a window of 0 and never grants nor cancels, one
  // whose deadline comes before its credit, and a chunk that could not be
  // sent: each call ends (its handler sees the token) instead of hanging
  // or ending "end" with a gap.
  fold_->set_credit_stall_limit(base::Duration::from_millis(50));
  const uint64_t soon = static_cast<uint64_t>(base::process_clock().wall().count()) + 30'000'000;
  apply(request_event(request("emit:3;cancel", 0, window_header("0")), 1));
  auto late = request("emit:3;cancel", 0, window_header("0"));
  late.deadline_ns = soon;
  apply(request_event(late, 2));
  for (uint64_t id : {1, 2}) {
    auto rs = publisher_->wait_terminal(key(id));
    ASSERT_EQ(rs.size(), 1u) << "call " << id;
    EXPECT_EQ(rs[0].status, RpcStatus::Internal());
    EXPECT_EQ(text(rs[0]), "response window stalled: no credit arrived in time");
  }
  wait_idle();

  publisher_->fail_chunks_from(1);
  apply(request_event(request("emit:3;cancel"), 3));
  auto rs = publisher_->wait_terminal(key(3));
  EXPECT_EQ(chunk_bodies(rs), (std::vector<std::string>{"0"}));
  EXPECT_EQ(rs.back().status, RpcStatus::Internal());
  EXPECT_EQ(text(rs.back()), "response chunk publish failed");
  wait_idle();
}

TEST_F(StreamingFoldTest, CancelBeforeAnyChunkStillAnswersCancelledAfterTheChunks) {
  apply(request_event(request("gate:0;emit:2"), 1));
  ASSERT_TRUE(eventually([&] { return handler_->invocations() == 1; }));
  apply(cancel_event(1));
  EXPECT_TRUE(handler_->context(0).cancellation.is_cancelled());
  gates_->open(0);
  auto rs = publisher_->wait_terminal(key(1));
  EXPECT_EQ(chunk_bodies(rs), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(rs.back().status, RpcStatus::Cancelled());
  wait_idle();
}

TEST_F(StreamingFoldTest, ReRequestAfterCancelKeepsTheNewCallsEntries) {
  apply(request_event(request("gate:0", 0, window_header("1")), 7));
  ASSERT_TRUE(eventually([&] { return handler_->invocations() == 1; }));
  apply(cancel_event(7));
  apply(request_event(request("gate:1;emit:2", 0, window_header("1")), 7));  // a new call under the old key
  ASSERT_TRUE(eventually([&] { return handler_->invocations() == 2; }));

  gates_->open(0);  // the cancelled call ends first
  auto first = publisher_->wait(1);
  EXPECT_EQ(first[0].response.status, RpcStatus::Cancelled());
  // The old task left the new call's token and window in place.
  EXPECT_EQ(fold_->in_flight(), 1u);
  EXPECT_EQ(fold_->windows(), 1u);

  gates_->open(1);
  ASSERT_TRUE(eventually([&] { return publisher_->all().size() == 2; }));
  apply(stream_grant_event(7, 1));  // reaches the new call's window
  auto all = publisher_->wait(4);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(text(all[1].response), "0");
  EXPECT_EQ(text(all[2].response), "1");
  EXPECT_EQ(all[3].response.status, RpcStatus::Ok());
  EXPECT_TRUE(only_stream_marker(all[3].response, "end"));
  wait_idle();
}

TEST_F(StreamingFoldTest, AFullQueueDropsChunksAndTheCallDoesNotEndOk) {
  publisher_->hold();
  apply(request_event(request("emit:1;gate:0;emit:1025"), 1));
  publisher_->wait_held(1);  // the forwarder holds chunk 0; the queue is empty
  gates_->open(0);
  ASSERT_TRUE(eventually([&] { return handler_->refused() == 1; }));
  EXPECT_EQ(metrics_->streaming_chunks_dropped_total.load(), 1u);
  publisher_->release();

  auto rs = publisher_->wait_terminal(key(1));
  ASSERT_EQ(rs.size(), 1026u);
  const auto bodies = chunk_bodies(rs);
  EXPECT_EQ(bodies.front(), "0");
  EXPECT_EQ(bodies.back(), "1024") << "the chunk sent while 1024 waited is the one lost";
  EXPECT_EQ(rs.back().status, RpcStatus::Internal());
  EXPECT_EQ(text(rs.back()), "1 response chunks dropped");
  wait_idle();
  EXPECT_EQ(metrics_->streaming_chunks_emitted_total.load(), 1025u);
}

}  // namespace
}  // namespace zav::zura
