// Two started loopback nodes with a direct session, the caller A on
// 127.0.0.1 and the provider B on 127.0.0.2, and handlers for the three
// streaming modes whose progress a test can watch and pace. Every wait is
// bounded.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "rt/semaphore.h"
#include "rt/task.h"
#include "zura/channel/channel_id.h"
#include "zura/node/node_fixture.h"
#include "zura/node/peer_transition.h"
#include "zura/node/rpc_node.h"
#include "zura/node/rpc_tables.h"
#include "zura/node/zura_node.h"
#include "zura/rpc/client_pending.h"
#include "zura/rpc/client_stream_server.h"
#include "zura/rpc/duplex_server.h"
#include "zura/rpc/rpc_metrics.h"
#include "zura/rpc/rpc_stream.h"
#include "zura/rpc/stream_call_handles.h"
#include "zura/rpc/streaming_server.h"

namespace zav::zura::rpcstreamtest {

using base::Bytes;

inline constexpr base::Duration kLong = base::Duration::from_secs(60);

inline std::string text(const Bytes& b) { return std::string(b.as_string_view()); }

// Grants `n` more steps to a paced handler, from any thread.
class Pace {
 public:
  explicit Pace(bool paced) : paced_(paced) {}
  void allow(size_t n) { permits_.add_permits(n); }
  rt::Task<void> step() {
    if (!paced_) co_return;
    auto permit = co_await permits_.acquire(1);
    if (permit) permit->forget();
  }

 private:
  bool paced_;
  rt::Semaphore permits_{0};
};

// Server-streaming: the body "N" streams "0".."N-1", waiting for room;
// "hold:N" streams N, then waits until the call is cancelled.
class CountingStream final : public RpcStreamingHandler {
 public:
  rt::Task<base::Result<void, RpcHandlerError>> call(RpcContext ctx, RpcResponseSink sink) override {
    started.fetch_add(1);
    const std::string body(ctx.request.body.as_string_view());
    const bool hold = body.starts_with("hold:");
    const int n = std::stoi(hold ? body.substr(5) : body);
    for (int i = 0; i < n; ++i) {
      const bool queued = co_await sink.send(Bytes(std::to_string(i)));
      if (!queued) break;
    }
    if (hold) {
      co_await ctx.cancellation.cancelled();
      cancelled.fetch_add(1);
    }
    finished.fetch_add(1);
    co_return base::Result<void, RpcHandlerError>{};
  }
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> finished{0};
};

// Client-streaming: takes chunks (one step of `pace` before each), at most
// `stop_after` of them when not 0, and answers "<count>:<bytes joined>";
// a first chunk "hold" makes it wait for the call's cancellation instead.
class Upload final : public RpcClientStreamingHandler {
 public:
  explicit Upload(bool paced = false, int stop_after = 0) : pace(paced), stop_after_(stop_after) {}
  rt::Task<RpcHandlerResult> call(RpcStreamingContext ctx, RequestStream stream) override {
    started.fetch_add(1);
    int n = 0;
    std::string joined;
    for (;;) {
      co_await pace.step();
      auto chunk = co_await stream.next();
      if (!chunk) break;
      taken.fetch_add(1);
      if (text(*chunk) == "hold") {
        co_await ctx.cancellation.cancelled();
        cancelled.fetch_add(1);
        break;
      }
      ++n;
      joined += text(*chunk);
      if (stop_after_ != 0 && n == stop_after_) break;
    }
    finished.fetch_add(1);
    RpcResponsePayload r;
    r.body = Bytes(fmt::format("{}:{}", n, joined));
    co_return r;
  }
  Pace pace;
  std::atomic<int> started{0};
  std::atomic<int> taken{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> finished{0};

 private:
  int stop_after_;
};

// Duplex: echoes every request chunk; a chunk "hold" makes it wait for the
// call's cancellation instead.
class Echo final : public RpcDuplexHandler {
 public:
  rt::Task<base::Result<void, RpcHandlerError>> call(RpcStreamingContext ctx, RequestStream requests,
                                                     RpcResponseSink sink) override {
    started.fetch_add(1);
    for (;;) {
      auto chunk = co_await requests.next();
      if (!chunk) break;
      if (text(*chunk) == "hold") {
        co_await ctx.cancellation.cancelled();
        cancelled.fetch_add(1);
        break;
      }
      const bool queued = co_await sink.send(std::move(*chunk));
      if (!queued) break;
    }
    finished.fetch_add(1);
    co_return base::Result<void, RpcHandlerError>{};
  }
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> finished{0};
};

inline rt::Task<base::Result<ServeHandle, ServeError>> serve_streaming_task(std::shared_ptr<ZuraNode> node,
                                                                            std::string service,
                                                                            std::shared_ptr<RpcStreamingHandler> h) {
  co_return ZuraNode::serve_rpc_streaming(node, std::move(service), std::move(h));
}
inline rt::Task<base::Result<ServeHandle, ServeError>> serve_upload_task(std::shared_ptr<ZuraNode> node,
                                                                         std::string service,
                                                                         std::shared_ptr<RpcClientStreamingHandler> h) {
  co_return ZuraNode::serve_rpc_client_stream(node, std::move(service), std::move(h));
}
inline rt::Task<base::Result<ServeHandle, ServeError>> serve_duplex_task(std::shared_ptr<ZuraNode> node,
                                                                         std::string service,
                                                                         std::shared_ptr<RpcDuplexHandler> h) {
  co_return ZuraNode::serve_rpc_duplex(node, std::move(service), std::move(h));
}

// Everything a streaming call yielded: its chunks, and the error that
// ended it (empty when it ended cleanly).
struct Drained {
  std::vector<std::string> chunks;
  std::string error;
};

// For `co_return`: g++ 12 destroys the inner temporary of a braced
// `Drained{{}, ...}` twice when it is a coroutine's return operand.
inline Drained drained_error(std::string error) {
  Drained d;
  d.error = std::move(error);
  return d;
}

inline rt::Task<Drained> drain(RpcStream* stream) {
  Drained out;
  for (;;) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!*item) {
      out.error = item->error().to_string();
      break;
    }
    out.chunks.push_back(text(**item));
  }
  co_return out;
}

inline rt::Task<Drained> drain_duplex(DuplexStream* stream) {
  Drained out;
  for (;;) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!*item) {
      out.error = item->error().to_string();
      break;
    }
    out.chunks.push_back(text(**item));
  }
  co_return out;
}

inline std::vector<std::string> numbers(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::to_string(i));
  return out;
}

class RpcStreamTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    a_ = build(testing::config_at(1));
    b_ = build(testing::config_at(2));
    ASSERT_TRUE(a_ && b_);
    connect_pair(a_, b_);
    start_arc(a_);
    start_arc(b_);
    // Each binds the other's identity, as its first announcement would:
    // what tells a direct caller from a relayed one.
    ASSERT_EQ(commit_peer_transition(PeerStateCtx::of(*a_), b_->node_id, b_->keypair->entity_id()),
              EntityBinding::BoundNow);
    ASSERT_EQ(commit_peer_transition(PeerStateCtx::of(*b_), a_->node_id, a_->keypair->entity_id()),
              EntityBinding::BoundNow);
  }
  void TearDown() override {
    handles_.clear();
    if (a_) shutdown(a_);
    if (b_) shutdown(b_);
  }

  template <class T>
  T run_long(rt::Task<T> t) {
    return zav::testing::run_within(rt_, kLong, std::move(t));
  }

  void keep(base::Result<ServeHandle, ServeError> served) {
    ASSERT_TRUE(served) << served.error().to_string();
    handles_.push_back(std::move(*served));
  }
  void serve_streaming(const std::string& service, std::shared_ptr<RpcStreamingHandler> h) {
    keep(run(serve_streaming_task(b_, service, std::move(h))));
  }
  void serve_upload(const std::string& service, std::shared_ptr<RpcClientStreamingHandler> h) {
    keep(run(serve_upload_task(b_, service, std::move(h))));
  }
  void serve_duplex(const std::string& service, std::shared_ptr<RpcDuplexHandler> h) {
    keep(run(serve_duplex_task(b_, service, std::move(h))));
  }

  std::shared_ptr<ServiceMetricsAtomic> metrics(const std::string& service) {
    return b_->rpc->rpc_metrics->for_service(service);
  }
  // No handler running on B for `service`, and no call of A waiting.
  void expect_settled(const std::string& service) {
    auto m = metrics(service);
    EXPECT_TRUE(testing::eventually([&] { return m->handler_in_flight.load() == 0; }))
        << "handlers still running: " << m->handler_in_flight.load();
    EXPECT_TRUE(testing::eventually([&] { return a_->rpc->rpc_pending->size() == 0; }))
        << "calls still pending: " << a_->rpc->rpc_pending->size();
  }

  std::shared_ptr<ZuraNode> a_;
  std::shared_ptr<ZuraNode> b_;
  std::vector<ServeHandle> handles_;
};

}  // namespace zav::zura::rpcstreamtest
