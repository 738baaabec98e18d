// Server-streaming calls between two loopback nodes: the stream with and
// without a response window, the window's pacing of a slow reader, the
// option refusals, a window nobody grants, and the service-addressed form.
#include <gtest/gtest.h>

#include "rpc_stream_fixture.h"
#include "rt/time.h"
#include "zura/rpc/call_id.h"
#include "zura/rpc/control_publish.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {
namespace {

using namespace rpcstreamtest;

rt::Task<Drained> stream_call(std::shared_ptr<ZuraNode> a, uint64_t target, std::string service, std::string body,
                              CallOptions opts) {
  auto stream = co_await ZuraNode::call_streaming(a, target, std::move(service), Bytes(std::move(body)), opts);
  if (!stream) co_return drained_error(stream.error().to_string());
  auto drained = co_await drain(&*stream);
  co_return drained;
}

TEST_F(RpcStreamTest, ChunksArriveInOrderWithAndWithoutAWindow) {
  auto handler = std::make_shared<CountingStream>();
  serve_streaming("count", handler);
  for (std::optional<uint32_t> window : {std::optional<uint32_t>{}, std::optional<uint32_t>{1}, std::optional<uint32_t>{8}}) {
    CallOptions opts;
    opts.stream_window_initial = window;
    auto got = run(stream_call(a_, b_->node_id, "count", "50", opts));
    EXPECT_EQ(got.error, "") << "window " << window.value_or(0);
    EXPECT_EQ(got.chunks, numbers(50)) << "window " << window.value_or(0);
  }
  EXPECT_EQ(handler->finished.load(), 3);
  expect_settled("count");
  EXPECT_EQ(metrics("count")->streaming_chunks_dropped_total.load(), 0u);
}

// Reads the whole stream slowly, checking after every chunk that the
// server never ran more than the window ahead of what was read.
rt::Task<Drained> slow_read(std::shared_ptr<ZuraNode> a, uint64_t target, std::shared_ptr<ServiceMetricsAtomic> m,
                            uint32_t window, int total, std::shared_ptr<uint64_t> worst_lead) {
  CallOptions opts;
  opts.stream_window_initial = window;
  auto stream = co_await ZuraNode::call_streaming(a, target, "bulk", Bytes(std::to_string(total)), opts);
  if (!stream) co_return drained_error(stream.error().to_string());
  Drained out;
  for (uint64_t read = 1;; ++read) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!*item) {
      out.error = item->error().to_string();
      break;
    }
    out.chunks.push_back(text(**item));
    const uint64_t emitted = m->streaming_chunks_emitted_total.load();
    if (emitted > read) *worst_lead = std::max(*worst_lead, emitted - read);
    if (read % 200 == 0) co_await rt::sleep(base::Duration::from_millis(2));
  }
  co_return out;
}

TEST_F(RpcStreamTest, AWindowOfEightPacesTenThousandChunksForASlowReader) {
  serve_streaming("bulk", std::make_shared<CountingStream>());
  auto m = metrics("bulk");
  auto lead = std::make_shared<uint64_t>(0);
  auto got = run_long(slow_read(a_, b_->node_id, m, 8, 10'000, lead));
  EXPECT_EQ(got.error, "");
  ASSERT_EQ(got.chunks.size(), 10'000u);
  EXPECT_EQ(got.chunks, numbers(10'000)) << "every chunk, in order";
  // The reader counts a chunk once it has it: the server may be at most a
  // window ahead of that.
  EXPECT_LE(*lead, 8u);
  EXPECT_EQ(m->streaming_chunks_emitted_total.load(), 10'000u);
  EXPECT_EQ(m->streaming_chunks_dropped_total.load(), 0u);
  expect_settled("bulk");
}

rt::Task<std::string> open_error(std::shared_ptr<ZuraNode> a, uint64_t target, CallOptions opts) {
  auto stream = co_await ZuraNode::call_streaming(a, target, "count", Bytes("1"), opts);
  co_return stream ? std::string("opened") : stream.error().to_string();
}

TEST_F(RpcStreamTest, RefusedOptionsFailBeforeAnyLookup) {
  // An unknown target would be a route failure: the refusals come first.
  const uint64_t nowhere = 0x9999;
  CallOptions zero;
  zero.stream_window_initial = 0;
  CallOptions both = zero;
  both.org_proof_intent = OrgProofIntent{};
  EXPECT_EQ(run(open_error(a_, nowhere, zero)),
            "codec (Encode): stream_window_initial must be None or >= 1; Some(0) deadlocks the response pump");
  EXPECT_EQ(run(open_error(a_, nowhere, both)),
            "codec (Encode): org admission (org_proof_intent) is unary-only; use `call` for a protected service");
  EXPECT_EQ(a_->rpc->rpc_pending->size(), 0u);
}

// The caller's side of a raw call: its reply subscription, its entry, and
// the REQUEST frame sent with window header `window`.
struct RawCall {
  std::shared_ptr<const RpcRoute> route;
  uint64_t call_id = 0;
  std::optional<rt::mpsc::Receiver<StreamItem>> items;
};

rt::Task<RawCall> raw_streaming_call(std::shared_ptr<ZuraNode> a, uint64_t target, std::string service,
                                     std::string body, std::string window, uint64_t call_id) {
  RawCall call;
  auto route = a->rpc_route_or_no_route(target, service);
  EXPECT_TRUE(route);
  call.route = *route;
  auto sub = co_await ZuraNode::ensure_reply_subscription(a, target, service, call.route->reply_channel,
                                                         call.route->reply_hash);
  EXPECT_TRUE(sub) << sub.error().to_string();
  call.call_id = call_id;
  auto [tx, rx] = rt::mpsc::unbounded<StreamItem>();
  (void)a->rpc->rpc_pending->register_entry(call_id, target, pending::Streaming{std::move(tx), nullptr});
  call.items.emplace(std::move(rx));
  RpcRequestPayload request;
  request.service = service;
  request.body = Bytes(std::move(body));
  request.flags = FLAG_RPC_STREAMING_RESPONSE;
  request.headers.push_back(RpcHeader::text(kStreamWindowInitialHeader, window));
  auto frame = build_request_frame(a->identity_origin_hash(), call_id, call.route->request_hash, request);
  EXPECT_TRUE(frame);
  auto sent = co_await a->rpc_port()->publish_to_peer(target, ChannelId(call.route->request_channel),
                                                      std::move(*frame));
  EXPECT_TRUE(sent);
  co_return call;
}

rt::Task<std::optional<StreamItem>> next_item(rt::mpsc::Receiver<StreamItem>* items) {
  auto item = co_await items->recv();
  co_return item;
}

TEST_F(RpcStreamTest, AWindowOfZeroHoldsTheCallUntilItsCancelEndsIt) {
  // Only a hand-made caller can open a window of 0; its CANCEL must free
  // the call that waits for credit for good.
  auto handler = std::make_shared<CountingStream>();
  serve_streaming("count", handler);
  auto call = run(raw_streaming_call(a_, b_->node_id, "count", "hold:5", "0", mint_random_call_id()));
  ASSERT_TRUE(testing::eventually([&] { return handler->started.load() == 1; }));
  EXPECT_EQ(metrics("count")->streaming_chunks_emitted_total.load(), 0u) << "no credit, no chunk";
  EXPECT_EQ(metrics("count")->handler_in_flight.load(), 1);

  ASSERT_TRUE(spawn_cancel_publish(a_->rpc_port(), b_->node_id, call.route->request_channel_text,
                                   a_->identity_origin_hash(), call.call_id));
  auto end = run(next_item(&*call.items));
  ASSERT_TRUE(end);
  ASSERT_EQ(end->kind, StreamItem::Kind::Error);
  EXPECT_EQ(end->response.status, RpcStatus::Cancelled());
  EXPECT_EQ(text(end->response.body), "server observed CANCEL during streaming handler execution");
  EXPECT_EQ(handler->cancelled.load(), 1);
  expect_settled("count");
}

rt::Task<std::string> service_stream_error(std::shared_ptr<ZuraNode> a, std::string service, CallOptions opts) {
  auto stream = co_await ZuraNode::call_service_streaming(a, std::move(service), Bytes("1"), opts);
  co_return stream ? std::string("opened") : stream.error().to_string();
}

TEST_F(RpcStreamTest, ServiceAddressedStreamsRefuseBeforeDiscoveryAndNeedAnAdvertiser) {
  CallOptions intent;
  intent.org_proof_intent = OrgProofIntent{};
  EXPECT_EQ(run(service_stream_error(a_, "nobody", intent)),
            "codec (Encode): org admission (org_proof_intent) is unary-only; use `call_service` for a protected "
            "service");
  EXPECT_EQ(run(service_stream_error(a_, "nobody", {})),
            "no route to target 0x0: no nodes advertise `zrpc:nobody` (have any servers for this service called "
            "serve_rpc + announce_capabilities?)");
}

}  // namespace
}  // namespace zav::zura
