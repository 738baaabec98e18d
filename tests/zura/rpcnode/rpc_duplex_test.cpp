// Duplex calls between two loopback nodes: an echo with and without a
// request window, its halves in separate tasks, and the option refusals.
#include <gtest/gtest.h>

#include "rpc_stream_fixture.h"

namespace zav::zura {
namespace {

using namespace rpcstreamtest;

rt::Task<std::string> send_all(DuplexSink sink, int n) {
  for (int i = 0; i < n; ++i) {
    auto r = co_await sink.send(Bytes(std::to_string(i)));
    if (!r) co_return r.error().to_string();
  }
  auto end = co_await sink.finish_sending();
  co_return end ? std::string() : end.error().to_string();
}

struct Exchange {
  std::string opened_error;
  std::string send_error;
  Drained received;
};

rt::Task<Exchange> exchange(std::shared_ptr<ZuraNode> a, uint64_t target, int n, CallOptions opts) {
  Exchange out;
  auto call = co_await ZuraNode::call_duplex(a, target, "echo", opts);
  if (!call) {
    out.opened_error = call.error().to_string();
    co_return out;
  }
  auto [sink, stream] = std::move(*call).split();
  auto sending = rt::spawn(co_await rt::asio::this_coro::executor, send_all(std::move(sink), n));
  out.received = co_await drain_duplex(&stream);
  auto sent = co_await sending.join();
  out.send_error = sent ? *sent : std::string("send task lost");
  co_return out;
}

TEST_F(RpcStreamTest, DuplexEchoesInOrderWithAndWithoutARequestWindow) {
  auto handler = std::make_shared<Echo>();
  serve_duplex("echo", handler);
  for (std::optional<uint32_t> window : {std::optional<uint32_t>{}, std::optional<uint32_t>{1}, std::optional<uint32_t>{4}}) {
    CallOptions opts;
    opts.request_window_initial = window;
    opts.stream_window_initial = 2;  // announced; the response side is not metered
    auto got = run(exchange(a_, b_->node_id, 200, opts));
    EXPECT_EQ(got.opened_error, "");
    EXPECT_EQ(got.send_error, "") << "window " << window.value_or(0);
    EXPECT_EQ(got.received.error, "") << "window " << window.value_or(0);
    EXPECT_EQ(got.received.chunks, numbers(200)) << "window " << window.value_or(0);
  }
  EXPECT_EQ(handler->finished.load(), 3);
  expect_settled("echo");
}

TEST_F(RpcStreamTest, DuplexOptionRefusalsComeInTheirOrder) {
  struct Case {
    std::optional<uint32_t> request_window, stream_window;
    bool intent;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, 0, true, "codec (Encode): org admission (org_proof_intent) is unary-only; use `call` for a protected service"},
      {0, 0, false, "codec (Encode): request_window_initial must be None or >= 1; Some(0) deadlocks send"},
      {1, 0, false, "codec (Encode): stream_window_initial must be None or >= 1; Some(0) deadlocks the response pump"},
  };
  for (const auto& c : cases) {
    CallOptions opts;
    opts.request_window_initial = c.request_window;
    opts.stream_window_initial = c.stream_window;
    if (c.intent) opts.org_proof_intent = OrgProofIntent{};
    auto got = run(exchange(a_, 0x9999, 1, opts));  // unknown target: the options fail first
    EXPECT_EQ(got.opened_error, c.text);
  }
  EXPECT_EQ(a_->rpc->rpc_pending->size(), 0u);
}

}  // namespace
}  // namespace zav::zura
