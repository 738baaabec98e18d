// Ending a unary call early: a cancel token fired before the request left
// or while the handler waits, a call abandoned from a thread outside the
// runtime, a token shared by two calls, and the deadline on both sides.
// Every row checks what the call leaves behind: the caller's pending table
// and in-flight gauge empty, the token released, the server's handler
// finished, and exactly as many answers on the wire as requests sent.
#include <gtest/gtest.h>

#include <thread>

#include "rpc_mesh_fixture.h"
#include "zura/rpc/call_id.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura::rpcnodetest {
namespace {

class CancelTest : public RpcMeshTest {
 protected:
  void SetUp() override {
    build_mesh();
    serve(b_, "echo", handler_);
    // The first call subscribes A's reply channel; then every RESPONSE that
    // reaches A on it is counted before the pending table sees it.
    ASSERT_TRUE(call(a_, b_->node_id, "echo", "echo:warm"));
    auto route = a_->rpc_route_or_no_route(b_->node_id, "echo");
    ASSERT_TRUE(route);
    const uint64_t reply = (*route)->reply_hash;
    auto responses = responses_;
    a_->rpc->rpc_inbound.compute(reply & 0xFFFF, [&](std::optional<std::vector<RpcInboundRegistration>>& list) {
      ASSERT_TRUE(list);
      for (auto& r : *list) {
        if (r.channel_hash != reply) continue;
        auto inner = r.handler;
        r.handler = std::make_shared<const RpcInboundHandler>([inner, responses](const RpcInboundEvent& e) {
          if (!e.frame.empty() && e.frame[0] == RPC_KIND_RESPONSE) responses->fetch_add(1);
          (*inner)(e);
        });
      }
    });
  }

  // What every ending leaves: checked once the server has settled.
  void expect_clean(uint64_t token, int answers) {
    auto served = metrics(b_, "echo");
    EXPECT_TRUE(eventually([&] { return served->handler_in_flight.load() == 0; })) << "handler still running";
    EXPECT_TRUE(eventually([&] { return responses_->load() >= answers; }));
    // Nothing more arrives afterwards.
    rt::block_on(rt_, rt::sleep(base::Duration::from_millis(50)));
    EXPECT_EQ(responses_->load(), answers);
    EXPECT_EQ(a_->rpc->rpc_pending->size(), 0u);
    EXPECT_EQ(metrics(a_, "echo")->in_flight.load(), 0);
    EXPECT_FALSE(a_->rpc->cancel_registry->has_entry(token)) << "token " << token;
  }

  std::shared_ptr<TestHandler> handler_ = std::make_shared<TestHandler>();
  std::shared_ptr<std::atomic<int>> responses_ = std::make_shared<std::atomic<int>>(0);
};

CallOptions with_token(uint64_t token) {
  CallOptions o;
  o.cancel_token = token;
  return o;
}

TEST_F(CancelTest, ACancelBeforeTheRequestLeavesSendsNothing) {
  const int before = handler_->invocations.load();
  a_->cancel(11);
  auto r = call(a_, b_->node_id, "echo", "wait", with_token(11));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RpcErrorKind::Cancelled);
  expect_clean(11, 0);
  EXPECT_EQ(handler_->invocations.load(), before) << "a cancelled call never reaches the handler";
  EXPECT_EQ(metrics(a_, "echo")->errors_transport.load(), 1u);
}

TEST_F(CancelTest, ACancelWhileTheHandlerWaitsEndsBothSides) {
  auto observer = std::make_shared<RecordingObserver>();
  a_->rpc->rpc_observer->install(observer);
  auto pending = rt::spawn(rt_, call_task(a_, b_->node_id, "echo", bytes_of("wait"), with_token(12)));
  ASSERT_TRUE(eventually([&] { return handler_->waiting.load() == 1; }));
  a_->cancel(12);
  auto r = pending.wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().to_string(), "call cancelled by caller");
  EXPECT_TRUE(eventually([&] { return handler_->observed_cancel.load() == 1; })) << "CANCEL reached the server";
  expect_clean(12, 1);
  const auto events = observer->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status.kind, RpcCallStatusKind::Canceled);
  EXPECT_EQ(events[0].response_bytes, 0u);
}

TEST_F(CancelTest, ACallAbandonedOffTheRuntimePublishesCancel) {
  const uint64_t calls_before = metrics(a_, "echo")->calls_total.load();
  auto pending = rt::spawn(rt_, call_task(a_, b_->node_id, "echo", bytes_of("wait"), with_token(13)));
  ASSERT_TRUE(eventually([&] { return handler_->waiting.load() == 1; }));
  std::thread outside([h = std::move(pending)]() mutable { auto dropped = std::move(h); });
  outside.join();
  EXPECT_TRUE(eventually([&] { return handler_->observed_cancel.load() == 1; })) << "CANCEL reached the server";
  expect_clean(13, 1);
  EXPECT_EQ(metrics(a_, "echo")->calls_total.load(), calls_before) << "an abandoned call is not recorded";
}

TEST_F(CancelTest, OneTokenCancelsEveryCallSharingIt) {
  auto first = rt::spawn(rt_, call_task(a_, b_->node_id, "echo", bytes_of("wait"), with_token(14)));
  auto second = rt::spawn(rt_, call_task(a_, b_->node_id, "echo", bytes_of("wait"), with_token(14)));
  ASSERT_TRUE(eventually([&] { return handler_->waiting.load() == 2; }));
  a_->cancel(14);
  for (auto* h : {&first, &second}) {
    auto r = h->wait();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, RpcErrorKind::Cancelled);
  }
  EXPECT_TRUE(eventually([&] { return handler_->observed_cancel.load() == 2; }));
  expect_clean(14, 2);
}

TEST_F(CancelTest, TheCallersDeadlineEndsTheWaitAndCancelsTheServer) {
  CallOptions opts;
  opts.deadline = base::mono_now() + std::chrono::milliseconds(200);
  auto r = call(a_, b_->node_id, "echo", "wait", std::move(opts));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RpcErrorKind::Timeout);
  EXPECT_TRUE(eventually([&] { return handler_->observed_cancel.load() == 1; }));
  expect_clean(0, 1);
  EXPECT_EQ(metrics(a_, "echo")->errors_timeout.load(), 1u);
  EXPECT_NE(handler_->last_deadline_ns(), 0u) << "the deadline travels with the request";
}

TEST_F(CancelTest, ADeadlineAlreadyPassedSendsNothing) {
  const int before = handler_->invocations.load();
  CallOptions opts;
  opts.deadline = base::mono_now() - std::chrono::seconds(1);
  auto r = call(a_, b_->node_id, "echo", "echo:late", std::move(opts));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RpcErrorKind::Timeout);
  expect_clean(0, 0);
  EXPECT_EQ(handler_->invocations.load(), before);
}

rt::Task<bus::AdapterResult> publish_task(std::shared_ptr<ZuraNode> from, uint64_t to, uint64_t hash,
                                          uint64_t stream_id, base::Bytes frame) {
  std::vector<base::Bytes> v;
  v.push_back(std::move(frame));
  auto r = co_await from->publish_to_peer(to, hash, stream_id, std::move(v), Reliability::FireAndForget);
  co_return r;
}

rt::Task<base::Result<RpcResponsePayload, rt::RecvError>> recv_task(ResponseReceiver rx) {
  auto r = co_await rx.recv();
  co_return r;
}

// The server judges a request's deadline against its own wall clock: up
// to 10 s late the handler still runs, beyond that the request is refused.
TEST_F(CancelTest, TheServerRefusesARequestMoreThanTenSecondsLate) {
  auto route = a_->rpc_route_or_no_route(b_->node_id, "echo");
  ASSERT_TRUE(route);
  struct Row {
    uint64_t late_secs;
    uint16_t status;
    std::string body;
  };
  for (const Row& row : {Row{9, 0, "on time"}, Row{11, 3, "deadline already passed when request landed"}}) {
    RpcRequestPayload req;
    req.service = "echo";
    req.body = bytes_of("echo:on time");
    req.deadline_ns = base::wall_now_ns() - row.late_secs * 1'000'000'000;
    const uint64_t call_id = mint_random_call_id();
    auto frame = build_request_frame(a_->identity_origin_hash(), call_id, (*route)->request_hash, req);
    ASSERT_TRUE(frame);
    auto [rx, ticket] = a_->rpc->rpc_pending->register_unary(call_id, b_->node_id);
    auto sent = run(publish_task(a_, b_->node_id, (*route)->request_hash, (*route)->request_stream_id, *frame));
    ASSERT_TRUE(sent) << sent.error().to_string();
    auto got = run(recv_task(std::move(rx)));
    ASSERT_TRUE(got) << row.late_secs;
    EXPECT_EQ(got->status.wire(), row.status) << row.late_secs;
    EXPECT_EQ(text_of(got->body), row.body) << row.late_secs;
  }
}

}  // namespace
}  // namespace zav::zura::rpcnodetest
