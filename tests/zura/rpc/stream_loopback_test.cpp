// Caller handles and server folds joined by an in-process wire: every frame
// a caller publishes is applied to the service's fold, every frame the
// server sends is applied to the caller's reply dispatcher. The request
// and response windows' credits travel both ways.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rt/notify.h"
#include "recording_node.h"
#include "script_handler.h"
#include "zura/channel/channel_name.h"
#include "zura/rpc/control_publish.h"
#include "zura/rpc/request_grants.h"
#include "zura/rpc/rpc_stream.h"
#include "zura/rpc/stream_call_handles.h"
#include "zura/rpc/stream_response_publisher.h"
#include "zura/rpc/streaming_server.h"

namespace zav::zura {
namespace {

using namespace streamtest;
using rpctest::small_runtime;

constexpr uint64_t kCaller = 0x0C;
constexpr uint64_t kServer = 0x05;
constexpr uint64_t kCallerOrigin = 0xCA11E4;
constexpr uint64_t kServerOrigin = 0x5E4FE4;

// Both ends of the wire. Each side's inbound frames are applied one at a
// time, as the node's worker and reply subscription do.
class LoopbackNode final : public RpcNodePort {
 public:
  using Inbound = std::function<void(const RpcInboundEvent&)>;

  explicit LoopbackNode(std::shared_ptr<rt::Runtime> runtime) : runtime_(std::move(runtime)) {}

  void serve(Inbound server) { server_ = std::move(server); }
  void call_from(std::shared_ptr<RpcClientPending> pending) { client_ = std::make_shared<RpcClientFold>(pending); }

  rt::Task<base::Result<void, bus::AdapterError>> publish_to_peer(uint64_t, ChannelId channel,
                                                                  base::Bytes frame) override {
    to_server(std::move(frame), channel.hash());
    co_return base::Result<void, bus::AdapterError>{};
  }
  rt::Task<base::Result<void, bus::AdapterError>> publish_to_peer_on_stream(uint64_t, uint64_t route, uint64_t,
                                                                            base::Bytes frame) override {
    to_server(std::move(frame), route);
    co_return base::Result<void, bus::AdapterError>{};
  }
  rt::Task<base::Result<DirectSendOutcome, bus::AdapterError>> try_publish_to_peer(uint64_t, uint64_t channel_hash,
                                                                                   uint64_t, base::Bytes frame,
                                                                                   bool) override {
    to_caller(std::move(frame), channel_hash);
    co_return DirectSendOutcome::Delivered;
  }
  rt::Task<base::Result<void, bus::AdapterError>> publish(ChannelId channel, base::Bytes frame) override {
    to_caller(std::move(frame), channel.hash());
    co_return base::Result<void, bus::AdapterError>{};
  }
  std::optional<EntityId> peer_entity(uint64_t) const override { return std::nullopt; }
  std::optional<uint64_t> node_for_origin(uint64_t origin) const override {
    if (origin == kCallerOrigin) return kCaller;
    return std::nullopt;
  }
  uint64_t identity_origin_hash() const override { return kServerOrigin; }
  std::shared_ptr<rt::Runtime> runtime() const override { return runtime_; }
  std::shared_ptr<rt::Notify> register_cancel_notify(uint64_t) override { return std::make_shared<rt::Notify>(); }
  void release_cancel_token(uint64_t) override {}
  void unregister_rpc_inbound(uint64_t, RpcRegistration) override {}
  void remove_local_service(std::string_view, RpcRegistration) override {}

  size_t frames_of_kind(uint8_t kind) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (uint8_t k : kinds_) n += k == kind;
    return n;
  }

 private:
  void to_server(base::Bytes frame, uint64_t route) {
    std::lock_guard lock(server_mu_);
    note(frame);
    server_(RpcInboundEvent{std::move(frame), route, kCallerOrigin, kCaller});
  }
  void to_caller(base::Bytes frame, uint64_t route) {
    std::lock_guard lock(client_mu_);
    note(frame);
    client_->apply_inbound(RpcInboundEvent{std::move(frame), route, kServerOrigin, kServer});
  }
  void note(const base::Bytes& frame) {
    std::lock_guard lock(mu_);
    kinds_.push_back(frame.empty() ? 0 : frame.data()[0]);
  }

  std::shared_ptr<rt::Runtime> runtime_;
  std::mutex server_mu_;
  Inbound server_;
  std::mutex client_mu_;
  std::shared_ptr<RpcClientFold> client_;
  std::mutex mu_;
  std::vector<uint8_t> kinds_;
};

class StreamLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { node_->call_from(pending_); }

  StreamCallSetup setup(uint64_t call_id, uint16_t flags, RpcHeaders headers) {
    StreamCallSetup s;
    s.target = StreamCallTarget{node_, std::make_shared<const ChannelId>(*ChannelName::create("svc.requests")),
                                kServer, kCallerOrigin, call_id};
    s.pending = pending_;
    s.service = "svc";
    s.headers = std::move(headers);
    s.flags = flags;
    return s;
  }
  void add_window(StreamCallSetup& s, uint32_t window, rt::mpsc::Receiver<uint32_t> grants) {
    s.credits = std::make_shared<rt::Semaphore>(window);
    s.grant_intake = rt::spawn(runtime_, run_request_grant_intake(std::move(grants), s.credits));
  }
  std::shared_ptr<ReplyDestinationCache> destinations_ = std::make_shared<ReplyDestinationCache>();
  std::shared_ptr<rt::Runtime> runtime_ = small_runtime();
  std::shared_ptr<LoopbackNode> node_ = std::make_shared<LoopbackNode>(runtime_);
  std::shared_ptr<RpcClientPending> pending_ = std::make_shared<RpcClientPending>();
  std::shared_ptr<Gates> gates_ = std::make_shared<Gates>();
  std::shared_ptr<ScriptHandler> handler_ = std::make_shared<ScriptHandler>(gates_);
};

rt::Task<base::Result<Bytes, RpcError>> upload(std::shared_ptr<ClientStreamCallRaw> call,
                                               std::vector<std::string> chunks) {
  for (auto& c : chunks) {
    auto sent = co_await call->send(Bytes(std::move(c)));
    if (!sent) co_return base::fail(std::move(sent.error()));
  }
  auto body = co_await call->finish();
  co_return body;
}

TEST_F(StreamLoopbackTest, AClientStreamingUploadRunsOnTheServersCredits) {
  auto fold = std::make_shared<RpcStreamingRequestFold>(
      handler_,
      std::make_shared<StreamResponsePublisher>(node_, "svc", destinations_,
                                                StreamResponsePublisher::Mode::ClientStream, runtime_->executor()),
      runtime_->executor());
  fold->with_grant_emitter(build_request_grant_emitter(node_, "svc", kServerOrigin, runtime_->executor()));
  node_->serve([fold](const RpcInboundEvent& e) { fold->apply_inbound(e); });

  auto [response, terminal] = rt::oneshot<RpcResponsePayload>();
  auto [credits, grants] = rt::mpsc::unbounded<uint32_t>();
  auto s = setup(0x77, FLAG_RPC_CLIENT_STREAMING_REQUEST, {RpcHeader::text("zrpc-request-window-initial", "2")});
  s.ticket = pending_->register_entry(0x77, kServer, pending::ClientStream{std::move(response), std::move(credits)});
  add_window(s, 2, std::move(grants));
  auto call = std::make_shared<ClientStreamCallRaw>(std::move(s), std::move(terminal));

  // Seven chunks through a window of two: only the server's grants let
  // the last five out.
  auto body = rpctest::run(runtime_, upload(call, {"readall", "a", "b", "c", "d", "e", "f"}));
  ASSERT_TRUE(body.has_value()) << body.error().to_string();
  EXPECT_EQ(text(*body), "a,b,c,d,e,f");
  EXPECT_GE(node_->frames_of_kind(RPC_KIND_REQUEST_GRANT), 1u);
  EXPECT_EQ(node_->frames_of_kind(RPC_KIND_CANCEL), 0u);
  EXPECT_TRUE(eventually([&] { return fold->in_flight() == 0 && fold->open_uploads() == 0; }));
  EXPECT_EQ(pending_->size(), 0u);
}

rt::Task<std::vector<std::string>> converse(std::shared_ptr<DuplexCallRaw> call) {
  std::vector<std::string> got;
  auto sent = co_await call->send(Bytes::copy_from("read:1;emit:2;readall;emit:1"));
  if (!sent) co_return got;
  auto second = co_await call->send(Bytes::copy_from("x"));
  if (!second) co_return got;
  // Both chunks of the first burst come back before the upload ends.
  for (int i = 0; i < 2; ++i) {
    auto item = co_await call->next();
    if (!item || !item->has_value()) co_return got;
    got.push_back(text(**item));
  }
  auto ended = co_await call->finish_sending();
  if (!ended) co_return got;
  for (;;) {
    auto item = co_await call->next();
    if (!item) break;
    if (!item->has_value()) {
      got.push_back(item->error().to_string());
      break;
    }
    got.push_back(text(**item));
  }
  got.push_back("<end>");
  co_return got;
}

TEST_F(StreamLoopbackTest, ADuplexCallConversesBothWays) {
  auto fold = std::make_shared<RpcDuplexFold>(
      handler_,
      std::make_shared<StreamResponsePublisher>(node_, "svc", destinations_, StreamResponsePublisher::Mode::Stream,
                                                runtime_->executor()),
      runtime_->executor());
  node_->serve([fold](const RpcInboundEvent& e) { fold->apply_inbound(e); });

  auto [items, stream] = rt::mpsc::unbounded<StreamItem>();
  auto [credits, grants] = rt::mpsc::unbounded<uint32_t>();
  auto s = setup(0x78, FLAG_RPC_CLIENT_STREAMING_REQUEST | FLAG_RPC_STREAMING_RESPONSE, {});
  s.ticket = pending_->register_entry(0x78, kServer, pending::Duplex{std::move(items), std::move(credits), nullptr});
  auto call = std::make_shared<DuplexCallRaw>(std::move(s), std::move(stream));

  auto got = rpctest::run(runtime_, converse(call));
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "<end>"}));
  EXPECT_EQ(handler_->invocation(0).read, (std::vector<std::string>{"x"}));
  call.reset();
  EXPECT_EQ(node_->frames_of_kind(RPC_KIND_CANCEL), 0u) << "the terminal item was read";
  EXPECT_TRUE(eventually([&] { return fold->in_flight() == 0 && fold->open_uploads() == 0; }));
  EXPECT_EQ(pending_->size(), 0u);
}

// Emits what the request body says: "N" chunks.
class CountingHandler final : public RpcStreamingHandler {
 public:
  rt::Task<base::Result<void, RpcHandlerError>> call(RpcContext ctx, RpcResponseSink sink) override {
    const int n = std::stoi(std::string(ctx.request.body.as_string_view()));
    for (int i = 0; i < n; ++i) sink.try_send(Bytes(std::to_string(i)));
    co_return base::Result<void, RpcHandlerError>{};
  }
};

rt::Task<std::vector<std::string>> read_all(std::shared_ptr<RpcStream> stream) {
  std::vector<std::string> got;
  for (;;) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!item->has_value()) {
      got.push_back(item->error().to_string());
      break;
    }
    got.push_back(text(**item));
  }
  co_return got;
}

TEST_F(StreamLoopbackTest, AServerStreamRunsOnTheCallersGrants) {
  auto fold = std::make_shared<RpcServerStreamingFold>(
      std::make_shared<CountingHandler>(),
      std::make_shared<StreamResponsePublisher>(node_, "svc", destinations_, StreamResponsePublisher::Mode::Stream,
                                                runtime_->executor()),
      runtime_->executor());
  node_->serve([fold](const RpcInboundEvent& e) { fold->apply_inbound(e); });

  auto [items, rx] = rt::mpsc::unbounded<StreamItem>();
  auto ticket = pending_->register_entry(0x79, kServer, pending::Streaming{std::move(items), nullptr});
  const auto request_channel = std::make_shared<const std::string>("svc.requests");
  auto control = std::make_shared<PeerCallControl>(
      node_, PeerCallControl::Call{kServer, request_channel, channel_hash(*request_channel), 0, kCallerOrigin, 0x79});
  auto stream = std::make_shared<RpcStream>(pending_, ticket, std::move(rx), nullptr, control,
                                            RpcStream::Options{true, 4});
  RpcRequestPayload req = request("10", FLAG_RPC_STREAMING_RESPONSE,
                                  {RpcHeader::text("zrpc-stream-window-initial", "4")});
  rpctest::run(runtime_, [](std::shared_ptr<LoopbackNode> node, RpcRequestPayload r) -> rt::Task<void> {
    auto frame = build_request_frame(kCallerOrigin, 0x79, channel_hash("svc.requests"), r);
    (void)co_await node->publish_to_peer(kServer, ChannelId(*ChannelName::create("svc.requests")), *frame);
  }(node_, req));

  auto got = rpctest::run(runtime_, read_all(stream));
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_GE(node_->frames_of_kind(RPC_KIND_STREAM_GRANT), 3u) << "a window of 4 needs grants for 10 chunks";
  EXPECT_TRUE(eventually([&] { return fold->in_flight() == 0 && fold->windows() == 0; }));
}

}  // namespace
}  // namespace zav::zura
