// Hostile frames against the streaming servers: truncated, extended and
// corrupted payloads of every kind, on a few colliding call keys. Nothing
// may crash, every accepted call ends once cancelled, and no state is left.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "recording_node.h"
#include "stream_support.h"
#include "zura/rpc/client_stream_server.h"
#include "zura/rpc/duplex_server.h"
#include "zura/rpc/streaming_server.h"

namespace zav::zura {
namespace {

using namespace streamtest;
using rpctest::small_runtime;

// Reads a few chunks, emits a couple, returns.
class PlainHandler final : public RpcStreamingHandler, public RpcClientStreamingHandler, public RpcDuplexHandler {
 public:
  rt::Task<base::Result<void, RpcHandlerError>> call(RpcContext, RpcResponseSink sink) override {
    sink.try_send(Bytes::copy_from("a"));
    sink.try_send(Bytes::copy_from("b"));
    co_return base::Result<void, RpcHandlerError>{};
  }
  rt::Task<RpcHandlerResult> call(RpcStreamingContext, RequestStream stream) override {
    for (int i = 0; i < 3; ++i) {
      auto b = co_await stream.next();
      if (!b) break;
    }
    co_return RpcResponsePayload{};
  }
  rt::Task<base::Result<void, RpcHandlerError>> call(RpcStreamingContext, RequestStream requests,
                                                     RpcResponseSink sink) override {
    for (int i = 0; i < 3; ++i) {
      auto b = co_await requests.next();
      if (!b) break;
      sink.try_send(std::move(*b));
    }
    co_return base::Result<void, RpcHandlerError>{};
  }
};

std::vector<uint8_t> seed_frame(std::mt19937_64& rng, uint64_t call_id) {
  RpcHeaders headers;
  if (rng() % 2) headers.push_back(RpcHeader::text("zrpc-stream-window-initial", rng() % 2 ? "1" : "0"));
  if (rng() % 2) headers.push_back(RpcHeader::text("zrpc-request-window-initial", "3"));
  const uint16_t flags = static_cast<uint16_t>(rng() % 0x40);
  base::Bytes frame;
  switch (rng() % 4) {
    case 0:
      frame = *build_request_frame(kOrigin, call_id, kRoute, request("body", flags, headers, rng() % 3 == 0 ? 1 : 0));
      break;
    case 1: {
      RpcRequestChunkPayload c{call_id, static_cast<uint16_t>(rng() % 2 ? REQUEST_END : 0), headers,
                               Bytes::copy_from("chunk")};
      frame = *build_request_chunk_frame(kOrigin, call_id, kRoute, c);
      break;
    }
    case 2:
      frame = build_stream_grant_frame(kOrigin, call_id, kRoute, static_cast<uint32_t>(rng() % 3));
      break;
    default:
      frame = build_cancel_frame(kOrigin, call_id, kRoute);
  }
  return std::vector<uint8_t>(frame.data(), frame.data() + frame.size());
}

// Corrupts the payload only, so that every frame still names one of the
// test's call keys.
void corrupt(std::mt19937_64& rng, std::vector<uint8_t>& f) {
  switch (rng() % 4) {
    case 0:
      f.resize(rng() % (f.size() + 1));
      break;
    case 1:
      for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n && f.size() > kRpcPrefixSize; ++i)
        f[kRpcPrefixSize + rng() % (f.size() - kRpcPrefixSize)] = static_cast<uint8_t>(rng());
      break;
    case 2:
      for (int i = 0, n = static_cast<int>(rng() % 16); i < n; ++i) f.push_back(static_cast<uint8_t>(rng()));
      break;
    default:
      break;
  }
}

TEST(StreamServersUnderHostileFrames, NothingBreaksAndNothingIsLeft) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);

  auto runtime = small_runtime();
  auto handler = std::make_shared<PlainHandler>();
  auto publisher = std::make_shared<RecordingPublisher>();
  auto metrics = std::make_shared<ServiceMetricsAtomic>();
  RpcServerStreamingFold streaming(handler, publisher, runtime->executor());
  RpcStreamingRequestFold client(handler, publisher, runtime->executor());
  RpcDuplexFold duplex(handler, publisher, runtime->executor());
  streaming.set_metrics(metrics);
  client.set_metrics(metrics);
  duplex.set_metrics(metrics);
  client.with_grant_emitter([](const RequestGrantItem&) {});
  duplex.with_grant_emitter([](const RequestGrantItem&) {});

  for (int i = 0; i < 3000; ++i) {
    auto f = seed_frame(rng, 1 + rng() % 4);
    corrupt(rng, f);
    const auto e = raw_event(f);
    streaming.apply_inbound(e);
    client.apply_inbound(e);
    duplex.apply_inbound(e);
  }
  // Every call still running ends once cancelled.
  for (uint64_t id = 1; id <= 4; ++id) {
    const auto e = cancel_event(id);
    streaming.apply_inbound(e);
    client.apply_inbound(e);
    duplex.apply_inbound(e);
  }
  EXPECT_TRUE(eventually([&] { return metrics->handler_in_flight.load() == 0; }));
  EXPECT_TRUE(eventually([&] {
    return streaming.in_flight() == 0 && streaming.windows() == 0 && client.in_flight() == 0 &&
           client.open_uploads() == 0 && duplex.in_flight() == 0 && duplex.open_uploads() == 0;
  }));
  EXPECT_EQ(metrics->handler_invocations_total.load(), metrics->handler_duration_count.load());
}

// CANCELs racing running handlers on every mode: each call ends with
// exactly one terminal response (0 or 5), and no state is left.
TEST(StreamServersUnderHostileFrames, CancelsRacingHandlersEndEveryCallOnce) {
  auto runtime = small_runtime();
  auto handler = std::make_shared<PlainHandler>();
  auto publisher = std::make_shared<RecordingPublisher>();
  auto metrics = std::make_shared<ServiceMetricsAtomic>();
  RpcServerStreamingFold streaming(handler, publisher, runtime->executor());
  RpcStreamingRequestFold client(handler, publisher, runtime->executor());
  RpcDuplexFold duplex(handler, publisher, runtime->executor());
  streaming.set_metrics(metrics);
  client.set_metrics(metrics);
  duplex.set_metrics(metrics);

  constexpr uint64_t kCalls = 200;
  const RpcHeaders window = {RpcHeader::text("zrpc-stream-window-initial", "1")};
  for (uint64_t id = 1; id <= kCalls; ++id) {
    // Server-streaming ids 1.., client-streaming 1001.., duplex 2001..
    streaming.apply_inbound(request_event(request("x", 0, window), id));
    client.apply_inbound(request_event(request("x", FLAG_RPC_CLIENT_STREAMING_REQUEST), 1000 + id));
    duplex.apply_inbound(request_event(
        request("x", FLAG_RPC_CLIENT_STREAMING_REQUEST | FLAG_RPC_STREAMING_RESPONSE), 2000 + id));
    client.apply_inbound(chunk_event(1000 + id, "y"));
    duplex.apply_inbound(chunk_event(2000 + id, "y"));
    streaming.apply_inbound(stream_grant_event(id, 1));
    if (id % 2) {
      streaming.apply_inbound(cancel_event(id));
      client.apply_inbound(cancel_event(1000 + id));
      duplex.apply_inbound(cancel_event(2000 + id));
    }
    client.apply_inbound(chunk_event(1000 + id, "", REQUEST_END));
    duplex.apply_inbound(chunk_event(2000 + id, "", REQUEST_END));
  }
  // The even server-streaming calls wait for their second credit.
  for (uint64_t id = 2; id <= kCalls; id += 2) streaming.apply_inbound(stream_grant_event(id, 1));

  for (uint64_t base : {0, 1000, 2000}) {
    for (uint64_t id = 1; id <= kCalls; ++id) {
      auto rs = publisher->wait_terminal(key(base + id));
      size_t terminals = 0;
      for (const auto& r : rs) terminals += !(r.status.is_ok() && only_stream_marker(r, "continue"));
      EXPECT_EQ(terminals, 1u) << "call " << base + id;
      const auto status = rs.back().status;
      EXPECT_TRUE(status == RpcStatus::Ok() || status == RpcStatus::Cancelled()) << "call " << base + id;
      if (id % 2 == 0) {
        EXPECT_EQ(status, RpcStatus::Ok()) << "call " << base + id;
      }
    }
  }
  EXPECT_TRUE(eventually([&] { return metrics->handler_in_flight.load() == 0; }));
  EXPECT_TRUE(eventually([&] {
    return streaming.in_flight() == 0 && streaming.windows() == 0 && client.in_flight() == 0 &&
           client.open_uploads() == 0 && duplex.in_flight() == 0 && duplex.open_uploads() == 0;
  }));
}

}  // namespace
}  // namespace zav::zura
