// Cancellation of the three streaming modes between two loopback nodes,
// at each moment a call can be given up: before its REQUEST leaves, while
// the handler waits, after the handler returned, by releasing the handle
// on a thread outside every runtime, and by a new REQUEST under the key of
// a cancelled one. After each case no handler runs on the provider and no
// call waits on the caller. (The unary mode has its own table.)
#include <gtest/gtest.h>

#include <thread>

#include "rpc_stream_fixture.h"
#include "zura/rpc/call_id.h"
#include "zura/rpc/control_publish.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {
namespace {

using namespace rpcstreamtest;

enum class Moment { BeforePublish, WhileHandlerWaits, AfterHandlerReturned, DroppedOffRuntime };

const char* name(Moment m) {
  switch (m) {
    case Moment::BeforePublish: return "before publish";
    case Moment::WhileHandlerWaits: return "while the handler waits";
    case Moment::AfterHandlerReturned: return "after the handler returned";
    case Moment::DroppedOffRuntime: return "dropped off the runtime";
  }
  return "?";
}

struct Expect {
  Moment moment;
  int started;    // handler runs added
  int cancelled;  // of which saw their call cancelled
};

const std::vector<Expect> kMatrix = {
    {Moment::BeforePublish, 0, 0},
    {Moment::WhileHandlerWaits, 1, 1},
    {Moment::AfterHandlerReturned, 1, 0},
    {Moment::DroppedOffRuntime, 1, 1},
};

// Destroys `handle` on a thread that runs no runtime.
template <class H>
void release_off_runtime(std::optional<H>& handle) {
  std::thread([h = std::move(handle)]() mutable { h.reset(); }).join();
  handle.reset();
}

template <class T>
rt::Task<T> await_value(rt::Task<T> t) {
  auto v = co_await std::move(t);
  co_return v;
}

rt::Task<std::optional<base::Result<Bytes, RpcError>>> pull(RpcStream* s) {
  auto item = co_await s->next();
  co_return item;
}
rt::Task<std::optional<base::Result<Bytes, RpcError>>> pull_duplex(DuplexStream* s) {
  auto item = co_await s->next();
  co_return item;
}
rt::Task<base::Result<void, RpcError>> send_one(ClientStreamCallRaw* call, std::string body) {
  auto r = co_await call->send(Bytes(std::move(body)));
  co_return r;
}
rt::Task<base::Result<Bytes, RpcError>> finish_upload(ClientStreamCallRaw* call) {
  auto r = co_await call->finish();
  co_return r;
}
rt::Task<base::Result<void, RpcError>> send_duplex(DuplexCallRaw* call, std::string body) {
  auto r = co_await call->send(Bytes(std::move(body)));
  co_return r;
}
rt::Task<base::Result<void, RpcError>> end_duplex(DuplexCallRaw* call) {
  auto r = co_await call->finish_sending();
  co_return r;
}

class StreamCancelTest : public RpcStreamTest {
 protected:
  uint64_t fresh_token() { return next_token_++; }

  // Checks the counters against `before` plus the case's expectation, and
  // that both sides have let go of the call.
  template <class H>
  void settle(const Expect& e, const std::string& service, const H& handler, int started_before,
              int cancelled_before) {
    EXPECT_TRUE(testing::eventually([&] { return handler->cancelled.load() == cancelled_before + e.cancelled; }))
        << name(e.moment) << ": the handler saw " << handler->cancelled.load() - cancelled_before << " cancels";
    EXPECT_EQ(handler->started.load(), started_before + e.started) << name(e.moment);
    expect_settled(service);
  }

  uint64_t next_token_ = 7001;
};

TEST_F(StreamCancelTest, ServerStreaming) {
  auto handler = std::make_shared<CountingStream>();
  serve_streaming("ss", handler);
  for (const auto& e : kMatrix) {
    const int started = handler->started.load(), cancelled = handler->cancelled.load();
    CallOptions opts;
    opts.cancel_token = fresh_token();
    const bool waits = e.moment != Moment::AfterHandlerReturned;
    if (e.moment == Moment::BeforePublish) {
      // A token cancelled before the REQUEST leaves: nothing is sent.
      a_->cancel(*opts.cancel_token);
      auto r = run(ZuraNode::call_streaming(a_, b_->node_id, "ss", Bytes("hold:1"), opts));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "call cancelled by caller");
      settle(e, "ss", handler, started, cancelled);
      continue;
    }
    auto opened = run(ZuraNode::call_streaming(a_, b_->node_id, "ss", Bytes(waits ? "hold:1" : "1"), opts));
    ASSERT_TRUE(opened) << opened.error().to_string();
    std::optional<RpcStream> stream;
    stream.emplace(std::move(*opened));
    auto first = run(pull(&*stream));
    ASSERT_TRUE(first && *first) << name(e.moment);
    switch (e.moment) {
      case Moment::WhileHandlerWaits: {
        a_->cancel(*opts.cancel_token);
        auto after = run(pull(&*stream));
        EXPECT_FALSE(after) << "the caller's stream ends with its token";
        stream.reset();  // CANCEL leaves with the handle
        break;
      }
      case Moment::AfterHandlerReturned:
        EXPECT_FALSE(run(pull(&*stream)));
        stream.reset();
        break;
      case Moment::DroppedOffRuntime:
        release_off_runtime(stream);
        break;
      default:
        break;
    }
    settle(e, "ss", handler, started, cancelled);
  }
}

TEST_F(StreamCancelTest, ClientStreaming) {
  auto handler = std::make_shared<Upload>();
  serve_upload("cs", handler);
  for (const auto& e : kMatrix) {
    const int started = handler->started.load(), cancelled = handler->cancelled.load();
    CallOptions opts;
    opts.cancel_token = fresh_token();
    opts.request_window_initial = 2;
    if (e.moment == Moment::BeforePublish) {
      CallOptions given_up = opts;
      given_up.cancel_token = fresh_token();
      a_->cancel(*given_up.cancel_token);
      auto r = run(ZuraNode::call_client_stream(a_, b_->node_id, "cs", given_up));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "call cancelled by caller");
    }
    auto opened = run(ZuraNode::call_client_stream(a_, b_->node_id, "cs", opts));
    ASSERT_TRUE(opened) << opened.error().to_string();
    std::optional<ClientStreamCallRaw> call;
    call.emplace(std::move(*opened));
    switch (e.moment) {
      case Moment::BeforePublish:
        call.reset();  // nothing went out: nothing to cancel
        break;
      case Moment::WhileHandlerWaits: {
        ASSERT_TRUE(run(send_one(&*call, "hold")));
        ASSERT_TRUE(testing::eventually([&] { return handler->started.load() == started + 1; }));
        a_->cancel(*opts.cancel_token);
        auto r = run(finish_upload(&*call));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "transport: connection error: terminal sender dropped before response arrived");
        call.reset();
        break;
      }
      case Moment::AfterHandlerReturned: {
        ASSERT_TRUE(run(send_one(&*call, "a")));
        auto r = run(finish_upload(&*call));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(text(*r), "1:a");
        call.reset();
        break;
      }
      case Moment::DroppedOffRuntime:
        ASSERT_TRUE(run(send_one(&*call, "hold")));
        ASSERT_TRUE(testing::eventually([&] { return handler->started.load() == started + 1; }));
        release_off_runtime(call);
        break;
    }
    settle(e, "cs", handler, started, cancelled);
  }
}

TEST_F(StreamCancelTest, Duplex) {
  auto handler = std::make_shared<Echo>();
  serve_duplex("dx", handler);
  for (const auto& e : kMatrix) {
    const int started = handler->started.load(), cancelled = handler->cancelled.load();
    CallOptions opts;
    opts.cancel_token = fresh_token();
    opts.request_window_initial = 2;
    if (e.moment == Moment::BeforePublish) {
      CallOptions given_up = opts;
      given_up.cancel_token = fresh_token();
      a_->cancel(*given_up.cancel_token);
      auto r = run(ZuraNode::call_duplex(a_, b_->node_id, "dx", given_up));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "call cancelled by caller");
    }
    auto opened = run(ZuraNode::call_duplex(a_, b_->node_id, "dx", opts));
    ASSERT_TRUE(opened) << opened.error().to_string();
    std::optional<DuplexCallRaw> call;
    call.emplace(std::move(*opened));
    switch (e.moment) {
      case Moment::BeforePublish:
        call.reset();
        break;
      case Moment::WhileHandlerWaits:
        ASSERT_TRUE(run(send_duplex(&*call, "hold")));
        ASSERT_TRUE(testing::eventually([&] { return handler->started.load() == started + 1; }));
        a_->cancel(*opts.cancel_token);
        EXPECT_FALSE(run(pull_duplex(&call->stream()))) << "the caller's stream ends with its token";
        call.reset();
        break;
      case Moment::AfterHandlerReturned: {
        ASSERT_TRUE(run(send_duplex(&*call, "a")));
        ASSERT_TRUE(run(end_duplex(&*call)));
        auto echoed = run(pull_duplex(&call->stream()));
        ASSERT_TRUE(echoed && *echoed);
        EXPECT_EQ(text(**echoed), "a");
        EXPECT_FALSE(run(pull_duplex(&call->stream())));
        call.reset();
        break;
      }
      case Moment::DroppedOffRuntime:
        ASSERT_TRUE(run(send_duplex(&*call, "hold")));
        ASSERT_TRUE(testing::eventually([&] { return handler->started.load() == started + 1; }));
        release_off_runtime(call);
        break;
    }
    settle(e, "dx", handler, started, cancelled);
  }
}

// A hand-made caller reusing one call id: REQUEST, CANCEL and at once a
// new REQUEST under the same key, while the first call still winds down.
// The first call's end must leave the second's entries alone: the second
// CANCEL still reaches it.
rt::Task<void> reuse_key(std::shared_ptr<ZuraNode> a, uint64_t target, std::shared_ptr<CountingStream> handler) {
  auto route = *a->rpc_route_or_no_route(target, "ss");
  const uint64_t call_id = mint_random_call_id();
  const uint64_t origin = a->identity_origin_hash();
  auto port = a->rpc_port();
  RpcRequestPayload r;
  r.service = "ss";
  r.body = Bytes("hold:0");
  r.flags = FLAG_RPC_STREAMING_RESPONSE;
  const Bytes request = *build_request_frame(origin, call_id, route->request_hash, r);
  const Bytes cancel = build_cancel_frame(origin, call_id, route->request_hash);
  auto send = [&](const Bytes& frame) { return port->publish_to_peer(target, ChannelId(route->request_channel), frame); };
  auto sent1 = co_await send(request);
  EXPECT_TRUE(sent1);
  for (int i = 0; i < 2000 && handler->started.load() < 1; ++i) co_await rt::sleep(base::Duration::from_millis(5));
  auto sent2 = co_await send(cancel);
  EXPECT_TRUE(sent2);
  auto sent3 = co_await send(request);
  EXPECT_TRUE(sent3);
  for (int i = 0; i < 2000 && (handler->started.load() < 2 || handler->cancelled.load() < 1); ++i)
    co_await rt::sleep(base::Duration::from_millis(5));
  auto sent4 = co_await send(cancel);
  EXPECT_TRUE(sent4);
}

TEST_F(StreamCancelTest, ANewRequestUnderACancelledCallsKeyIsANewCall) {
  auto handler = std::make_shared<CountingStream>();
  serve_streaming("ss", handler);
  run(reuse_key(a_, b_->node_id, handler));
  EXPECT_TRUE(testing::eventually([&] { return handler->cancelled.load() == 2; }))
      << "the second call lost its entry to the first";
  EXPECT_EQ(handler->started.load(), 2);
  expect_settled("ss");
}

}  // namespace
}  // namespace zav::zura
