// RPC traffic larger than one publish-stream window between two loopback
// nodes: sends refused for a moment for lack of credit must wait for it,
// not lose answers, chunks or echoes; and a server-stream reader ends at
// its deadline even while chunks keep coming.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "rpc_stream_fixture.h"
#include "zura/rpc/rpc_handler.h"

namespace zav::zura {
namespace {

using namespace rpcstreamtest;

// Far more than the 64 KiB window of a publish stream in flight at once.
constexpr size_t kBodySize = 4096;

// Body `i` of a sequence: its index, padded to `size` bytes.
std::string numbered(int i, size_t size) {
  std::string s = fmt::format("{}|", i);
  s.resize(size, static_cast<char>('a' + i % 26));
  return s;
}

std::vector<std::string> numbered_run(int n, size_t size) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(numbered(i, size));
  return out;
}

class EchoUnary final : public RpcHandler {
 public:
  rt::Task<RpcHandlerResult> call(RpcContext ctx) override {
    RpcResponsePayload r;
    r.body = ctx.request.body;
    co_return r;
  }
};

// Body "N:S" streams the N numbered chunks of S bytes; "forever:S" streams
// them until the call is cancelled (bounded all the same).
class SizedStream final : public RpcStreamingHandler {
 public:
  rt::Task<base::Result<void, RpcHandlerError>> call(RpcContext ctx, RpcResponseSink sink) override {
    const std::string body(ctx.request.body.as_string_view());
    const auto colon = body.find(':');
    const std::string head = body.substr(0, colon);
    const size_t size = std::stoul(body.substr(colon + 1));
    const int n = head == "forever" ? 1'000'000 : std::stoi(head);
    for (int i = 0; i < n && !ctx.cancellation.is_cancelled(); ++i) {
      const bool queued = co_await sink.send(Bytes(numbered(i, size)));
      if (!queued) break;
    }
    co_return base::Result<void, RpcHandlerError>{};
  }
};

rt::Task<base::Result<ServeHandle, ServeError>> serve_unary_task(std::shared_ptr<ZuraNode> node, std::string service,
                                                                 std::shared_ptr<RpcHandler> h) {
  co_return ZuraNode::serve_rpc_unary_impl(node, std::move(service), std::move(h), AdmissionForm::public_form());
}

rt::Task<std::string> one_call(std::shared_ptr<ZuraNode> a, uint64_t target, int i) {
  const std::string body = numbered(i, kBodySize);
  auto r = co_await ZuraNode::call(std::move(a), target, "echo", Bytes(std::string(body)), CallOptions{});
  if (!r) co_return r.error().to_string();
  co_return r->body.as_string_view() == body ? std::string() : fmt::format("call {}: wrong body", i);
}

// Every call's failure text; empty entries for calls answered correctly.
rt::Task<std::vector<std::string>> burst(std::shared_ptr<ZuraNode> a, uint64_t target, int n) {
  auto executor = co_await rt::asio::this_coro::executor;
  std::vector<rt::TaskHandle<std::string>> calls;
  for (int i = 0; i < n; ++i) calls.push_back(rt::spawn(executor, one_call(a, target, i)));
  std::vector<std::string> out;
  for (auto& c : calls) {
    auto r = co_await c.join();
    out.push_back(r ? *r : std::string("call task lost"));
  }
  co_return out;
}

rt::Task<Drained> stream_call(std::shared_ptr<ZuraNode> a, uint64_t target, std::string body, CallOptions opts) {
  auto stream = co_await ZuraNode::call_streaming(std::move(a), target, "sized", Bytes(std::move(body)), opts);
  if (!stream) co_return drained_error("open: " + stream.error().to_string());
  auto got = co_await drain(&*stream);
  co_return got;
}

rt::Task<std::string> send_numbered(DuplexSink sink, int n) {
  for (int i = 0; i < n; ++i) {
    auto r = co_await sink.send(Bytes(numbered(i, kBodySize)));
    if (!r) co_return fmt::format("send {}: {}", i, r.error().to_string());
  }
  auto end = co_await sink.finish_sending();
  co_return end ? std::string() : end.error().to_string();
}

struct Echoed {
  std::string send_error;
  Drained received;
};

rt::Task<Echoed> echo_numbered(std::shared_ptr<ZuraNode> a, uint64_t target, int n) {
  Echoed out;
  auto call = co_await ZuraNode::call_duplex(std::move(a), target, "echo", CallOptions{});
  if (!call) {
    out.send_error = "open: " + call.error().to_string();
    co_return out;
  }
  auto [sink, stream] = std::move(*call).split();
  auto sending = rt::spawn(co_await rt::asio::this_coro::executor, send_numbered(std::move(sink), n));
  out.received = co_await drain_duplex(&stream);
  auto sent = co_await sending.join();
  out.send_error = sent ? *sent : std::string("send task lost");
  co_return out;
}

TEST_F(RpcStreamTest, ABurstOfUnaryCallsIsAnsweredWhole) {
  keep(run(serve_unary_task(b_, "echo", std::make_shared<EchoUnary>())));
  const auto failures = run_long(burst(a_, b_->node_id, 64));
  for (size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], "") << "call " << i;
  EXPECT_EQ(a_->rpc->rpc_pending->size(), 0u);
}

TEST_F(RpcStreamTest, AServerStreamLargerThanTheWindowArrivesWholeAndInOrder) {
  serve_streaming("sized", std::make_shared<SizedStream>());
  const auto got = run_long(stream_call(a_, b_->node_id, fmt::format("200:{}", kBodySize), CallOptions{}));
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.chunks.size(), 200u);
  EXPECT_TRUE(got.chunks == numbered_run(200, kBodySize)) << "chunks lost, altered or reordered";
  expect_settled("sized");
}

TEST_F(RpcStreamTest, ADuplexCallEchoesMoreThanTheWindowHolds) {
  serve_duplex("echo", std::make_shared<Echo>());
  const auto got = run_long(echo_numbered(a_, b_->node_id, 50));
  EXPECT_EQ(got.send_error, "");
  EXPECT_EQ(got.received.error, "");
  EXPECT_EQ(got.received.chunks.size(), 50u);
  EXPECT_TRUE(got.received.chunks == numbered_run(50, kBodySize)) << "echoes lost, altered or reordered";
  expect_settled("echo");
}

TEST_F(RpcStreamTest, AServerStreamReaderEndsAtItsDeadlineWhileChunksKeepComing) {
  serve_streaming("sized", std::make_shared<SizedStream>());
  CallOptions opts;
  opts.deadline = base::mono_now() + std::chrono::milliseconds(500);
  // Bounded by run_long only: a reader that ignored its deadline would
  // read on until the server's million chunks were out.
  const auto got = run_long(stream_call(a_, b_->node_id, "forever:64", opts));
  EXPECT_TRUE(got.error.starts_with("timeout after")) << got.error;
  EXPECT_FALSE(got.chunks.empty());
  EXPECT_TRUE(got.chunks == numbered_run(static_cast<int>(got.chunks.size()), 64));
  // The reader's CANCEL stops the server.
  expect_settled("sized");
}

}  // namespace
}  // namespace zav::zura
