// The client-streaming call state machine, driven by frames on a real
// runtime.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "recording_node.h"
#include "script_handler.h"
#include "zura/rpc/client_stream_server.h"

namespace zav::zura {
namespace {

using namespace streamtest;
using rpctest::small_runtime;

constexpr uint16_t kCs = FLAG_RPC_CLIENT_STREAMING_REQUEST;

RpcHeaders request_window(std::string_view value) { return {RpcHeader::text("zrpc-request-window-initial", value)}; }

class ClientStreamFoldTest : public ::testing::Test {
 protected:
  void SetUp() override { make_fold(small_runtime()); }
  void make_fold(std::shared_ptr<rt::Runtime> runtime) {
    runtime_ = std::move(runtime);
    fold_ = std::make_shared<RpcStreamingRequestFold>(handler_, publisher_, runtime_->executor());
    fold_->set_metrics(metrics_);
  }
  void apply(const RpcInboundEvent& e) { fold_->apply_inbound(e); }
  RpcResponsePayload answer(uint64_t call_id) {
    EXPECT_TRUE(eventually([&] { return !publisher_->for_key(key(call_id)).empty(); })) << "call " << call_id;
    auto rs = publisher_->for_key(key(call_id));
    EXPECT_EQ(rs.size(), 1u) << "call " << call_id;
    return rs.empty() ? RpcResponsePayload{} : rs[0];
  }
  void wait_idle() {
    EXPECT_TRUE(eventually([&] { return metrics_->handler_in_flight.load() == 0; }));
    EXPECT_TRUE(eventually([&] { return fold_->in_flight() == 0 && fold_->open_uploads() == 0; }));
  }

  std::shared_ptr<Gates> gates_ = std::make_shared<Gates>();
  std::shared_ptr<ScriptHandler> handler_ = std::make_shared<ScriptHandler>(gates_);
  std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
  std::shared_ptr<ServiceMetricsAtomic> metrics_ = std::make_shared<ServiceMetricsAtomic>();
  std::shared_ptr<rt::Runtime> runtime_;
  std::shared_ptr<RpcStreamingRequestFold> fold_;
};

TEST_F(ClientStreamFoldTest, RefusalsAreSingleResponsesWithoutHeaders) {
  std::vector<uint8_t> empty(kRpcPrefixSize, 0);
  empty[0] = RPC_KIND_REQUEST;
  empty[rpc_offset::kCallId] = 1;
  base::store_le<uint64_t>(empty.data() + rpc_offset::kOrigin, kOrigin);
  apply(raw_event(std::move(empty)));
  apply(request_event(request("readall", FLAG_RPC_STREAMING_RESPONSE), 2));  // lacks 0x10
  apply(request_event(request("gate:0", kCs), 3));
  apply(request_event(request("gate:0", kCs), 3));  // duplicate while in flight
  apply(request_event(request("", kCs | FLAG_RPC_STREAMING_RESPONSE | REQUEST_END), 4));  // 0x02 changes nothing

  struct Case {
    uint64_t call_id;
    RpcStatus status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {1, RpcStatus::BadRequest(), "malformed request: truncated payload at service length"},
      {2, RpcStatus::Internal(), "REQUEST on a client-streaming service must set FLAG_RPC_CLIENT_STREAMING_REQUEST"},
      {3, RpcStatus::Internal(), "duplicate REQUEST for already-in-flight call_id"},
      {4, RpcStatus::Ok(), ""},
  };
  for (const auto& c : cases) {
    auto r = answer(c.call_id);
    EXPECT_EQ(r.status, c.status) << c.call_id;
    EXPECT_EQ(text(r), c.body) << c.call_id;
    if (c.call_id != 4) {
      EXPECT_TRUE(r.headers.empty()) << c.call_id;
    }
  }
  EXPECT_EQ(fold_->in_flight(), 1u);  // the first call under key 3 runs on
  gates_->open(0);
  ASSERT_TRUE(eventually([&] { return publisher_->for_key(key(3)).size() == 2; }));
  EXPECT_EQ(publisher_->for_key(key(3))[1].status, RpcStatus::Ok());
  wait_idle();
  EXPECT_EQ(handler_->invocations(), 2u);
}

TEST_F(ClientStreamFoldTest, UploadShapesReachTheHandlerInOrder) {
  // Each call's script is "readall": what it read after the script, and
  // whether it saw the end, tells how the frames were applied.
  struct Case {
    std::string name;
    std::function<void(uint64_t)> frames;
    std::vector<std::string> read;
  };
  auto req = [&](uint64_t id, uint16_t flags = 0) { apply(request_event(request("readall", kCs | flags), id)); };
  const std::vector<Case> cases = {
      {"request ends the upload", [&](uint64_t id) { req(id, REQUEST_END); }, {}},
      {"chunks then an empty end",
       [&](uint64_t id) {
         req(id);
         apply(chunk_event(id, "a"));
         apply(chunk_event(id, ""));  // an empty chunk is a chunk
         apply(chunk_event(id, "b"));
         apply(chunk_event(id, "", REQUEST_END));
       },
       {"a", "", "b"}},
      {"the end carries a body",
       [&](uint64_t id) {
         req(id);
         apply(chunk_event(id, "last", REQUEST_END));
       },
       {"last"}},
      {"stray chunks are dropped",
       [&](uint64_t id) {
         apply(chunk_event(id, "before"));  // before its REQUEST
         req(id);
         apply(chunk_event(id, "other", 0, id + 1000));  // names another call id
         std::vector<uint8_t> cut(kRpcPrefixSize + 9, 0);  // payload too short for its flags
         cut[0] = RPC_KIND_REQUEST_CHUNK;
         base::store_le<uint64_t>(cut.data() + rpc_offset::kOrigin, kOrigin);
         base::store_le<uint64_t>(cut.data() + rpc_offset::kCallId, id);
         apply(raw_event(cut));
         apply(chunk_event(id, "ok", 0, 0, kOrigin + 1));  // another caller's call
         apply(chunk_event(id, "kept"));
         apply(chunk_event(id, "", REQUEST_END));
         apply(chunk_event(id, "after"));  // after the end
       },
       {"kept"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) cases[i].frames(10 + i);
  for (size_t i = 0; i < cases.size(); ++i) {
    const uint64_t id = 10 + i;
    auto r = answer(id);
    EXPECT_EQ(r.status, RpcStatus::Ok()) << cases[i].name;
    auto inv = handler_->for_call(id);
    EXPECT_EQ(inv.read, cases[i].read) << cases[i].name;
    EXPECT_TRUE(inv.ended) << cases[i].name;
    // The handler's own response goes out unchanged.
    ASSERT_EQ(r.headers.size(), 1u) << cases[i].name;
    EXPECT_EQ(r.headers[0].name, "x-read");
  }
  wait_idle();
}

TEST_F(ClientStreamFoldTest, HandlerFailuresMapToStatuses) {
  struct Case {
    std::string script;
    RpcStatus status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"fail:boom", RpcStatus::Internal(), "boom"},
      {"app:0x8000", RpcStatus::Application(0x8000), "app-body"},
      {"throw:kaput", RpcStatus::Internal(), "handler panicked: kaput"},
      {"throwint", RpcStatus::Internal(), "handler panicked: <non-string panic>"},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    apply(request_event(request(cases[i].script, kCs | REQUEST_END), 20 + i));
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = answer(20 + i);
    EXPECT_EQ(r.status, cases[i].status) << cases[i].script;
    EXPECT_EQ(text(r), cases[i].body) << cases[i].script;
    EXPECT_TRUE(r.headers.empty()) << cases[i].script;
  }
  wait_idle();
  EXPECT_EQ(metrics_->handler_panics_total.load(), 2u);
  EXPECT_EQ(metrics_->handler_duration_count.load(), cases.size());
}

TEST_F(ClientStreamFoldTest, CancelMidUploadEndsTheStreamAndAnswersCancelled) {
  apply(request_event(request("read:1;cancel;readall", kCs), 1));
  apply(chunk_event(1, "a"));
  apply(chunk_event(1, "b"));
  ASSERT_TRUE(eventually([&] { return handler_->invocations() == 1 && handler_->invocation(0).read.size() == 1; }));
  apply(cancel_event(1));
  EXPECT_EQ(fold_->in_flight(), 0u);
  EXPECT_EQ(fold_->open_uploads(), 0u);
  apply(chunk_event(1, "c"));  // the upload is closed

  auto r = answer(1);
  EXPECT_EQ(r.status, RpcStatus::Cancelled());
  EXPECT_EQ(text(r), "server observed CANCEL during client-streaming handler execution");
  EXPECT_TRUE(r.headers.empty());
  auto inv = handler_->invocation(0);
  EXPECT_EQ(inv.read, (std::vector<std::string>{"a", "b"})) << "queued chunks still reach the handler";
  EXPECT_TRUE(inv.ended);
  wait_idle();
}

TEST_F(ClientStreamFoldTest, DeadlinesAnswerWithTheirOwnTextsNotCancelled) {
  // Already passed: the handler never runs.
  apply(request_event(request("readall", kCs, {}, 1), 1));
  // Passes while the handler waits.
  const uint64_t soon = base::process_clock().wall_ns() + 50'000'000;
  apply(request_event(request("forever", kCs | REQUEST_END, {}, soon), 2));

  auto spawn = answer(1);
  EXPECT_EQ(spawn.status, RpcStatus::Internal());
  EXPECT_EQ(text(spawn), "handler deadline_ns already expired at spawn");
  auto exceeded = answer(2);
  EXPECT_EQ(exceeded.status, RpcStatus::Internal());
  EXPECT_EQ(text(exceeded), "handler deadline_ns exceeded");
  EXPECT_TRUE(exceeded.headers.empty());
  EXPECT_EQ(handler_->invocations(), 1u);
  EXPECT_TRUE(handler_->invocation(0).context.cancellation.is_cancelled()) << "the deadline cancels the token";
  EXPECT_EQ(handler_->invocation(0).context.deadline_ns, soon);
  wait_idle();
}

TEST_F(ClientStreamFoldTest, AFullRequestQueueLosesTheLastChunkAndFailsTheCall) {
  // The REQUEST's body is the first of 1025 chunks; the one reactor thread
  // is held while they arrive, so the handler reads none before.
  make_fold(small_runtime(1));
  ReactorHold hold(runtime_);
  apply(request_event(request("readall", kCs), 1));
  for (int i = 1; i <= 1024; ++i) apply(chunk_event(1, std::to_string(i)));
  apply(chunk_event(1, "", REQUEST_END));
  hold.release();
  auto r = answer(1);
  auto inv = handler_->invocation(0);
  ASSERT_EQ(inv.read.size(), 1023u);
  EXPECT_EQ(inv.read.front(), "1");
  EXPECT_EQ(inv.read.back(), "1023") << "chunk 1024 found the queue full";
  EXPECT_TRUE(inv.ended);
  EXPECT_TRUE(inv.context.cancellation.is_cancelled()) << "the handler is told its upload has a gap";
  EXPECT_EQ(r.status, RpcStatus::Internal());
  EXPECT_EQ(text(r), "1 request chunks dropped");
  wait_idle();
}

TEST_F(ClientStreamFoldTest, OneCreditPerChunkReadOnlyWhenTheCallerAskedForAWindow) {
  RecordingEmitter grants;
  fold_->with_grant_emitter(grants.emitter());
  apply(request_event(request("read:2", kCs, request_window("0")), 1));
  apply(chunk_event(1, "a"));
  apply(chunk_event(1, "b"));
  apply(chunk_event(1, "c"));  // never read: no credit
  apply(request_event(request("read:2", kCs, request_window("-1")), 2));
  apply(chunk_event(2, "a"));
  apply(chunk_event(2, "b"));
  apply(request_event(request("read:2", kCs), 3));
  apply(chunk_event(3, "a"));
  apply(chunk_event(3, "b"));
  for (uint64_t id : {1, 2, 3}) (void)answer(id);
  wait_idle();

  EXPECT_EQ(grants.credits_for(1), 3u) << "the script, a and b";
  EXPECT_EQ(grants.credits_for(2), 0u);
  EXPECT_EQ(grants.credits_for(3), 0u);
  for (const auto& item : grants.items()) {
    EXPECT_EQ(item.sender_node_id, kSender);
    EXPECT_EQ(item.caller_origin, kOrigin);
    EXPECT_EQ(item.credits, 1u);
  }
}

TEST_F(ClientStreamFoldTest, ReRequestAfterCancelKeepsTheNewCallsUpload) {
  apply(request_event(request("gate:0;readall", kCs), 7));
  ASSERT_TRUE(eventually([&] { return handler_->invocations() == 1; }));
  apply(cancel_event(7));
  apply(request_event(request("readall", kCs), 7));  // a new call under the old key
  apply(chunk_event(7, "x"));
  ASSERT_TRUE(eventually([&] { return handler_->invocations() == 2; }));

  gates_->open(0);  // the cancelled call ends while the new one uploads
  ASSERT_TRUE(eventually([&] { return publisher_->for_key(key(7)).size() == 1; }));
  EXPECT_EQ(publisher_->for_key(key(7))[0].status, RpcStatus::Cancelled());
  EXPECT_EQ(fold_->in_flight(), 1u);
  EXPECT_EQ(fold_->open_uploads(), 1u);

  apply(chunk_event(7, "y", REQUEST_END));
  ASSERT_TRUE(eventually([&] { return publisher_->for_key(key(7)).size() == 2; }));
  auto second = publisher_->for_key(key(7))[1];
  EXPECT_EQ(second.status, RpcStatus::Ok());
  EXPECT_EQ(text(second), "x,y");
  wait_idle();
}

TEST_F(ClientStreamFoldTest, SameCallIdFromOtherSendersOrOriginsAreSeparateCalls) {
  apply(request_event(request("readall", kCs), 5));
  apply(request_event(request("readall", kCs), 5, kOrigin + 1));
  apply(request_event(request("readall", kCs), 5, kOrigin, kSender + 1));
  EXPECT_EQ(fold_->in_flight(), 3u);
  apply(chunk_event(5, "", REQUEST_END));
  apply(chunk_event(5, "", REQUEST_END, 0, kOrigin + 1));
  apply(event(*build_request_chunk_frame(kOrigin, 5, kRoute, RpcRequestChunkPayload{5, REQUEST_END, {}, {}}),
              kOrigin, kSender + 1));
  for (const auto& k : {key(5), key(5, kOrigin + 1), key(5, kOrigin, kSender + 1)})
    ASSERT_TRUE(eventually([&] { return publisher_->for_key(k).size() == 1; }));
  wait_idle();
  // The same frame applied again after the call ended starts a new call.
  apply(request_event(request("", kCs | REQUEST_END), 5));
  ASSERT_TRUE(eventually([&] { return publisher_->for_key(key(5)).size() == 2; }));
  wait_idle();
}

}  // namespace
}  // namespace zav::zura
