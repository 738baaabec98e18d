// Client-streaming calls between two loopback nodes: uploads with and
// without a request window, a window pacing sends to a slow handler, a
// handler that stops reading early, and a relayed flow-controlled REQUEST.
#include <gtest/gtest.h>

#include "rpc_stream_fixture.h"
#include "rt/time.h"
#include "zura/rpc/call_id.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {
namespace {

using namespace rpcstreamtest;

struct UploadOutcome {
  std::string opened_error;
  std::vector<std::string> send_errors;  // one per send, empty when it went out
  std::string response;                  // the body, or the finish error
};

// Sends `chunks` one after the other, recording what each send did, then
// finishes. `sent` counts the sends that returned.
rt::Task<UploadOutcome> upload(std::shared_ptr<ZuraNode> a, uint64_t target, std::string service,
                               std::vector<std::string> chunks, CallOptions opts,
                               std::shared_ptr<std::atomic<int>> sent) {
  UploadOutcome out;
  auto call = co_await ZuraNode::call_client_stream(a, target, std::move(service), opts);
  if (!call) {
    out.opened_error = call.error().to_string();
    co_return out;
  }
  for (auto& c : chunks) {
    auto r = co_await call->send(Bytes::copy_from(c));
    out.send_errors.push_back(r ? std::string() : r.error().to_string());
    sent->fetch_add(1);
  }
  auto response = co_await call->finish();
  out.response = response ? text(*response) : response.error().to_string();
  co_return out;
}

std::vector<std::string> letters(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::string(1, static_cast<char>('a' + i)));
  return out;
}

TEST_F(RpcStreamTest, UploadsArriveWholeWithAndWithoutAWindow) {
  auto handler = std::make_shared<Upload>();
  serve_upload("up", handler);
  for (std::optional<uint32_t> window : {std::optional<uint32_t>{}, std::optional<uint32_t>{1}, std::optional<uint32_t>{4}}) {
    CallOptions opts;
    opts.request_window_initial = window;
    auto got = run(upload(a_, b_->node_id, "up", letters(20), opts, std::make_shared<std::atomic<int>>(0)));
    EXPECT_EQ(got.opened_error, "");
    EXPECT_EQ(got.send_errors, std::vector<std::string>(20)) << "window " << window.value_or(0);
    EXPECT_EQ(got.response, "20:abcdefghijklmnopqrst") << "window " << window.value_or(0);
  }
  // An upload of nothing still reaches the handler and gets its answer.
  auto empty = run(upload(a_, b_->node_id, "up", {}, {}, std::make_shared<std::atomic<int>>(0)));
  EXPECT_EQ(empty.response, "0:");
  EXPECT_EQ(handler->finished.load(), 4);
  expect_settled("up");
}

TEST_F(RpcStreamTest, AWindowOfFourHoldsSendsToWhatTheSlowHandlerTook) {
  auto handler = std::make_shared<Upload>(/*paced=*/true);
  serve_upload("up", handler);
  CallOptions opts;
  opts.request_window_initial = 4;
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto uploading = rt::spawn(rt_, upload(a_, b_->node_id, "up", letters(12), opts, sent));

  // Four sends spend the window; the fifth waits for a chunk to be taken.
  ASSERT_TRUE(testing::eventually([&] { return sent->load() == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sent->load(), 4) << "a send went out without credit";
  for (int taken = 1; taken <= 8; ++taken) {
    handler->pace.allow(1);
    ASSERT_TRUE(testing::eventually([&] { return sent->load() == 4 + taken; })) << "after " << taken << " taken";
    EXPECT_LE(sent->load(), 4 + handler->taken.load());
  }
  handler->pace.allow(100);
  auto got = uploading.wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->send_errors, std::vector<std::string>(12));
  EXPECT_EQ(got->response, "12:abcdefghijkl");
  EXPECT_EQ(handler->taken.load(), 12) << "one credit came back per chunk taken";
  expect_settled("up");
}

TEST_F(RpcStreamTest, AHandlerThatStopsReadingEarlyReleasesABlockedSend) {
  auto handler = std::make_shared<Upload>(/*paced=*/false, /*stop_after=*/2);
  serve_upload("up", handler);
  CallOptions opts;
  opts.request_window_initial = 1;
  auto got = run(upload(a_, b_->node_id, "up", letters(6), opts, std::make_shared<std::atomic<int>>(0)));
  EXPECT_EQ(got.response, "2:ab");
  ASSERT_EQ(got.send_errors.size(), 6u);
  EXPECT_EQ(got.send_errors[0], "");
  EXPECT_EQ(got.send_errors[1], "");
  // Once the answer is in, no credit can come: the waiting send fails
  // (and so does every later one) instead of waiting for ever.
  EXPECT_EQ(got.send_errors.back(), "transport: connection error: call ended before request credit arrived");
  expect_settled("up");
}

// The caller side of a hand-made client-streaming call: its reply
// subscription and its entry.
struct RawUpload {
  std::shared_ptr<const RpcRoute> route;
  uint64_t call_id = 0;
  std::optional<ResponseReceiver> response;
};

rt::Task<RawUpload> raw_upload(std::shared_ptr<ZuraNode> a, uint64_t target, std::string service) {
  RawUpload call;
  auto route = a->rpc_route_or_no_route(target, service);
  EXPECT_TRUE(route);
  call.route = *route;
  auto sub = co_await ZuraNode::ensure_reply_subscription(a, target, service, call.route->reply_channel,
                                                         call.route->reply_hash);
  EXPECT_TRUE(sub) << sub.error().to_string();
  call.call_id = mint_random_call_id();
  auto [tx, rx] = rt::oneshot<RpcResponsePayload>();
  auto [ctx, crx] = rt::mpsc::unbounded<uint32_t>();
  (void)a->rpc->rpc_pending->register_entry(call.call_id, target, pending::ClientStream{std::move(tx), std::move(ctx)});
  call.response.emplace(std::move(rx));
  co_return call;
}

rt::Task<base::Result<RpcResponsePayload, rt::RecvError>> take(ResponseReceiver* rx) {
  auto r = co_await rx->recv();
  co_return r;
}

// Hands B's inbound callback a whole upload of one REQUEST, as if `via`
// had delivered it.
void inject_upload(const std::shared_ptr<ZuraNode>& a, const std::shared_ptr<ZuraNode>& b, const RawUpload& call,
                   uint64_t via, bool windowed) {
  RpcRequestPayload request;
  request.service = "up";
  request.body = Bytes("x");
  request.flags = FLAG_RPC_CLIENT_STREAMING_REQUEST | REQUEST_END;
  if (windowed) request.headers.push_back(RpcHeader::text(kRequestWindowInitialHeader, "4"));
  auto frame = build_request_frame(a->identity_origin_hash(), call.call_id, call.route->request_hash, request);
  ASSERT_TRUE(frame);
  const uint64_t hash = call.route->request_hash;
  auto listed = b->rpc->rpc_inbound.get(hash & 0xFFFF);
  ASSERT_TRUE(listed);
  for (const auto& r : *listed)
    if (r.channel_hash == hash) (*r.handler)(RpcInboundEvent{*frame, hash, a->identity_origin_hash(), via});
}

TEST_F(RpcStreamTest, ARelayedFlowControlledRequestIsAnsweredNotLeftWaiting) {
  // Delivered by a peer B knows nothing of: its grants could not reach
  // the caller, so the call is refused, and the caller is told.
  auto handler = std::make_shared<Upload>();
  serve_upload("up", handler);
  const uint64_t relay = 0x5151;
  auto refused = run(raw_upload(a_, b_->node_id, "up"));
  inject_upload(a_, b_, refused, relay, /*windowed=*/true);
  auto answer = run(take(&*refused.response));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, RpcStatus::Internal());
  EXPECT_EQ(text(answer->body), "flow-controlled request must come directly from its originator");
  EXPECT_EQ(metrics("up")->relayed_window_refused_total.load(), 1u);
  EXPECT_EQ(handler->started.load(), 0);

  // Without a window the same delivery is served.
  auto served = run(raw_upload(a_, b_->node_id, "up"));
  inject_upload(a_, b_, served, relay, /*windowed=*/false);
  auto ok = run(take(&*served.response));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, RpcStatus::Ok());
  EXPECT_EQ(text(ok->body), "1:x");
  expect_settled("up");
}

}  // namespace
}  // namespace zav::zura
