// The caller's client-streaming and duplex call handles against a node
// that records what they publish.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/clock.h"
#include "recording_node.h"
#include "stream_support.h"
#include "zura/channel/channel_name.h"
#include "zura/rpc/request_grants.h"
#include "zura/rpc/stream_call_handles.h"

namespace zav::zura {
namespace {

using namespace streamtest;
using rpctest::RecordingNode;
using rpctest::SentFrame;
using rpctest::small_runtime;

constexpr uint64_t kProvider = 0x29;
constexpr uint64_t kCallId = 0x5151;
constexpr uint16_t kCs = FLAG_RPC_CLIENT_STREAMING_REQUEST;
constexpr uint16_t kDx = FLAG_RPC_CLIENT_STREAMING_REQUEST | FLAG_RPC_STREAMING_RESPONSE;

class EventLog final : public RpcObserver {
 public:
  void on_call(RpcCallEvent event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<RpcCallEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<RpcCallEvent> events_;
};

// One frame as the handles wrote it.
struct Sent {
  RpcFrameHeader header;
  uint64_t route = 0;
  std::optional<RpcRequestPayload> request;     // REQUEST
  std::optional<RpcRequestChunkPayload> chunk;  // REQUEST_CHUNK
};

Sent read(const SentFrame& f) {
  Sent s;
  s.header = *RpcFrameHeader::parse(f.frame.span());
  s.route = *rpc_frame_route(f.frame.span());
  if (s.header.kind == RPC_KIND_REQUEST) s.request = *RpcRequestPayload::decode(f.frame.slice(kRpcPrefixSize));
  if (s.header.kind == RPC_KIND_REQUEST_CHUNK)
    s.chunk = *RpcRequestChunkPayload::decode(f.frame.slice(kRpcPrefixSize));
  return s;
}

rt::Task<base::Result<void, RpcError>> send_on(std::shared_ptr<ClientStreamCallRaw> call, std::string chunk) {
  auto r = co_await call->send(Bytes(std::move(chunk)));
  co_return r;
}
rt::Task<base::Result<Bytes, RpcError>> finish_on(std::shared_ptr<ClientStreamCallRaw> call) {
  auto r = co_await call->finish();
  co_return r;
}
rt::Task<base::Result<void, RpcError>> send_on(std::shared_ptr<DuplexCallRaw> call, std::string chunk) {
  auto r = co_await call->send(Bytes(std::move(chunk)));
  co_return r;
}
rt::Task<base::Result<void, RpcError>> finish_sending_on(std::shared_ptr<DuplexCallRaw> call) {
  auto r = co_await call->finish_sending();
  co_return r;
}
rt::Task<std::optional<base::Result<Bytes, RpcError>>> next_on(std::shared_ptr<DuplexCallRaw> call) {
  auto r = co_await call->next();
  co_return r;
}

class CallHandlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_->set_runtime(runtime_);
    slot_->install(log_);
  }

  StreamCallSetup setup(uint16_t flags, uint64_t deadline_ns = 0) {
    StreamCallSetup s;
    s.target = StreamCallTarget{node_, std::make_shared<const ChannelId>(*ChannelName::create("svc.requests")),
                                kProvider, kOrigin, kCallId};
    s.pending = pending_;
    s.service = "svc";
    s.headers = {RpcHeader::text("traceparent", "00-aa-bb-01"), RpcHeader::text("x-h", "1")};
    s.deadline_ns = deadline_ns;
    s.flags = flags;
    s.observer = std::make_shared<StreamingObserverState>(slot_, 1, kProvider, "svc", 0);
    return s;
  }
  // Request credits fed by the call's REQUEST_GRANTs.
  void add_window(StreamCallSetup& s, uint32_t window, rt::mpsc::Receiver<uint32_t> grants) {
    s.credits = std::make_shared<rt::Semaphore>(window);
    s.grant_intake = rt::spawn(runtime_, run_request_grant_intake(std::move(grants), s.credits));
  }
  std::shared_ptr<ClientStreamCallRaw> client_stream(uint64_t deadline_ns = 0, std::optional<uint32_t> window = {}) {
    auto [response, terminal] = rt::oneshot<RpcResponsePayload>();
    auto [credits, grants] = rt::mpsc::unbounded<uint32_t>();
    auto s = setup(kCs, deadline_ns);
    s.ticket = ticket_ = pending_->register_entry(kCallId, kProvider, pending::ClientStream{std::move(response), credits});
    if (window) add_window(s, *window, std::move(grants));
    return std::make_shared<ClientStreamCallRaw>(std::move(s), std::move(terminal));
  }
  std::shared_ptr<DuplexCallRaw> duplex(std::shared_ptr<StreamQueueBudget> budget = nullptr) {
    auto [items, stream] = rt::mpsc::unbounded<StreamItem>();
    auto [credits, grants] = rt::mpsc::unbounded<uint32_t>();
    auto s = setup(kDx);
    s.ticket = ticket_ = pending_->register_entry(kCallId, kProvider, pending::Duplex{std::move(items), std::move(credits), budget});
    s.response_budget = std::move(budget);
    return std::make_shared<DuplexCallRaw>(std::move(s), std::move(stream));
  }
  void respond(RpcStatus status, Bytes body, RpcHeaders headers = {}) {
    RpcResponsePayload r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    pending_->apply_response(kProvider, kCallId, std::move(r));
  }
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    for (const auto& f : node_->sent()) out.push_back(read(f));
    return out;
  }
  size_t cancels() {
    size_t n = 0;
    for (const auto& s : sent()) n += s.header.kind == RPC_KIND_CANCEL;
    return n;
  }
  template <class T>
  T run(rt::Task<T> task) {
    return rpctest::run(runtime_, std::move(task));
  }

  std::shared_ptr<rt::Runtime> runtime_ = small_runtime();
  std::shared_ptr<RecordingNode> node_ = std::make_shared<RecordingNode>();
  std::shared_ptr<RpcClientPending> pending_ = std::make_shared<RpcClientPending>();
  std::shared_ptr<RpcObserverSlot> slot_ = std::make_shared<RpcObserverSlot>();
  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
  PendingTicket ticket_;
};

TEST_F(CallHandlesTest, ThreeSendsAndFinishOnTheWire) {
  auto call = client_stream();
  for (const char* chunk : {"one", "two", "three"}) ASSERT_TRUE(run(send_on(call, chunk)).has_value());
  auto finishing = rt::spawn(runtime_, finish_on(call));
  node_->wait_sent(4);
  respond(RpcStatus::Ok(), Bytes::copy_from("ok"), {RpcHeader::text("x-r", "1")});
  auto body = finishing.wait();
  ASSERT_TRUE(body.has_value());
  ASSERT_TRUE(body->has_value()) << (*body).error().to_string();
  EXPECT_EQ(text(**body), "ok");

  auto frames = sent();
  ASSERT_EQ(frames.size(), 4u) << "no CANCEL after a completed call";
  const uint64_t route = channel_hash("svc.requests");
  for (const auto& f : frames) {
    EXPECT_EQ(f.header.origin, kOrigin);
    EXPECT_EQ(f.header.call_id, kCallId);
    EXPECT_EQ(f.route, route);
    if (f.chunk) {
      EXPECT_EQ(f.chunk->call_id, kCallId);
      EXPECT_TRUE(f.chunk->headers.empty());
    }
  }
  ASSERT_TRUE(frames[0].request);
  EXPECT_EQ(frames[0].request->service, "svc");
  EXPECT_EQ(frames[0].request->flags, kCs);
  EXPECT_EQ(text(frames[0].request->body), "one");
  EXPECT_EQ(frames[0].request->headers.size(), 2u);
  EXPECT_EQ(text(frames[1].chunk->body), "two");
  EXPECT_EQ(frames[1].chunk->flags, 0);
  EXPECT_EQ(text(frames[2].chunk->body), "three");
  EXPECT_EQ(frames[3].chunk->flags, REQUEST_END);
  EXPECT_TRUE(frames[3].chunk->body.empty());

  EXPECT_FALSE(pending_->contains(kCallId));
  auto events = log_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, RpcCallStatus::ok());
  EXPECT_EQ(events[0].request_bytes, 11u);
  EXPECT_EQ(events[0].response_bytes, 2u);

  // The upload is over: both operations refuse, and nothing more is sent.
  auto again = run(send_on(call, "late"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "codec (Encode): send() called after finish()");
  auto twice = run(finish_on(call));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().to_string(), "codec (Encode): finish() called twice");
  EXPECT_EQ(node_->sent().size(), 4u);
}

TEST_F(CallHandlesTest, FinishWithoutSendIsOneEndingRequest) {
  auto call = client_stream();
  auto finishing = rt::spawn(runtime_, finish_on(call));
  node_->wait_sent(1);
  respond(RpcStatus::Ok(), Bytes());
  ASSERT_TRUE(finishing.wait().has_value());
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_TRUE(frames[0].request);
  EXPECT_EQ(frames[0].request->flags, kCs | REQUEST_END);
  EXPECT_TRUE(frames[0].request->body.empty());
}

TEST_F(CallHandlesTest, ServerStatusesBecomeErrorsWithTheBodyAsMessage) {
  struct Case {
    Bytes body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Bytes::copy_from("bad input"), "bad input"},
      {Bytes(std::vector<uint8_t>{0xff, 0xfe, 0xfd}), "<3 bytes of non-utf8 body>"},
  };
  for (const auto& c : cases) {
    auto call = client_stream();
    auto finishing = rt::spawn(runtime_, finish_on(call));
    node_->wait_sent(sent().size() + 1);
    respond(RpcStatus::Internal(), c.body);
    auto r = finishing.wait();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind, RpcErrorKind::ServerStatus);
    EXPECT_EQ(r->error().status, 6);
    EXPECT_EQ(r->error().message, c.message);
  }
  auto events = log_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].status, RpcCallStatus::error("server returned status 0x0006: bad input"));
  EXPECT_EQ(cancels(), 0u);
}

TEST_F(CallHandlesTest, ADeadlineEndsTheWaitAndTheReleaseCancels) {
  auto call = client_stream(base::process_clock().wall_ns() + 50'000'000);
  ASSERT_TRUE(run(send_on(call, "x")).has_value());
  auto r = run(finish_on(call));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RpcErrorKind::Timeout);
  EXPECT_EQ(node_->wait_sent(3).size(), 3u);
  auto frames = sent();
  EXPECT_EQ(frames.back().header.kind, RPC_KIND_CANCEL);
  EXPECT_EQ(frames.back().header.call_id, kCallId);
  EXPECT_FALSE(pending_->contains(kCallId));
  ASSERT_EQ(log_->events().size(), 1u);
  EXPECT_EQ(log_->events()[0].status, RpcCallStatus::timeout());
}

TEST_F(CallHandlesTest, EntriesGoneWithoutATerminalItem) {
  // The entry goes away, as when the call's cancel token fires.
  auto call = client_stream();
  auto finishing = rt::spawn(runtime_, finish_on(call));
  node_->wait_sent(1);
  pending_->remove(ticket_);
  auto r = finishing.wait();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().to_string(), "transport: connection error: terminal sender dropped before response arrived");
  EXPECT_EQ(node_->wait_sent(2).size(), 2u);
  EXPECT_EQ(cancels(), 1u);
  ASSERT_EQ(log_->events().size(), 1u);
  EXPECT_EQ(log_->events()[0].status, RpcCallStatus::error("terminal sender dropped before response arrived"));

  // A duplex stream just ends, without an error; its REQUEST went out, so
  // the release cancels.
  auto dx = duplex();
  ASSERT_TRUE(run(send_on(dx, "a")).has_value());
  pending_->remove(ticket_);
  EXPECT_FALSE(run(next_on(dx)).has_value());
  dx.reset();
  EXPECT_EQ(node_->wait_sent(4).size(), 4u);
  EXPECT_EQ(cancels(), 2u);
}

TEST_F(CallHandlesTest, ReleasingPublishesCancelOnlyOnceTheUploadStarted) {
  {
    auto idle = client_stream();
  }
  EXPECT_FALSE(pending_->contains(kCallId));
  EXPECT_TRUE(node_->sent().empty());
  {
    auto started = client_stream();
    ASSERT_TRUE(run(send_on(started, "a")).has_value());
  }
  EXPECT_FALSE(pending_->contains(kCallId));
  auto frames = node_->wait_sent(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(read(frames[1]).header.kind, RPC_KIND_CANCEL);
  ASSERT_EQ(log_->events().size(), 2u);
  EXPECT_EQ(log_->events()[1].status, RpcCallStatus::canceled());
}

TEST_F(CallHandlesTest, RequestCreditsHoldSendsBackAndAnEndedCallReleasesThem) {
  auto call = client_stream(0, 2);
  ASSERT_TRUE(run(send_on(call, "1")).has_value());
  ASSERT_TRUE(run(send_on(call, "2")).has_value());
  auto third = rt::spawn(runtime_, send_on(call, "3"));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(third.is_finished()) << "no credit left";
  pending_->apply_request_grant(kProvider, kCallId, 1);
  auto sent3 = third.wait();
  ASSERT_TRUE(sent3.has_value() && sent3->has_value());

  // A send waiting for credit learns that the call ended.
  auto fourth = rt::spawn(runtime_, send_on(call, "4"));
  respond(RpcStatus::Ok(), Bytes());
  auto sent4 = fourth.wait();
  ASSERT_TRUE(sent4.has_value());
  ASSERT_FALSE(sent4->has_value());
  EXPECT_EQ(sent4->error().to_string(),
            "transport: connection error: call ended before request credit arrived");
  EXPECT_EQ(node_->sent().size(), 3u);
}

TEST_F(CallHandlesTest, AFailedFirstPublishKeepsTheHeadersForTheRetry) {
  auto call = client_stream();
  node_->fail_next_peer_publishes(1);
  auto failed = run(send_on(call, "a"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, RpcErrorKind::Transport);
  EXPECT_EQ(call->upload_state(), UploadState::NotStarted);
  ASSERT_TRUE(run(send_on(call, "a")).has_value());
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_TRUE(frames[0].request);
  EXPECT_EQ(frames[0].request->headers.size(), 2u);
  EXPECT_EQ(frames[0].request->headers[0].name, "traceparent");
}

TEST_F(CallHandlesTest, DuplexEndsItsUploadOnceAndKeepsReceiving) {
  auto call = duplex();
  ASSERT_TRUE(run(send_on(call, "a")).has_value());
  ASSERT_TRUE(run(finish_sending_on(call)).has_value());
  auto late = run(send_on(call, "b"));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().to_string(), "codec (Encode): send() called after finish_sending()");
  auto twice = run(finish_sending_on(call));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().to_string(), "codec (Encode): finish_sending() called twice");

  auto frames = sent();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].request->flags, kDx);
  EXPECT_EQ(text(frames[0].request->body), "a");
  EXPECT_EQ(frames[1].chunk->flags, REQUEST_END);

  // The server answers a chunk, then ends with status 5.
  pending_->apply_response(kProvider, kCallId, [] {
    RpcResponsePayload r;
    r.headers.push_back(RpcHeader::text("zrpc-streaming", "continue"));
    r.body = Bytes::copy_from("c0");
    return r;
  }());
  pending_->apply_response(kProvider, kCallId, [] {
    RpcResponsePayload r;
    r.status = RpcStatus::Cancelled();
    r.body = Bytes::copy_from("server observed CANCEL during duplex handler execution");
    return r;
  }());
  auto first = run(next_on(call));
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(text(**first), "c0");
  auto failure = run(next_on(call));
  ASSERT_TRUE(failure && !failure->has_value());
  EXPECT_EQ(failure->error().status, 5);
  EXPECT_EQ(failure->error().message, "server observed CANCEL during duplex handler execution");
  EXPECT_FALSE(run(next_on(call)).has_value());

  call.reset();  // the terminal item was read: no CANCEL
  EXPECT_EQ(cancels(), 0u);
  ASSERT_EQ(log_->events().size(), 1u);
  EXPECT_EQ(log_->events()[0].status.kind, RpcCallStatusKind::Error);
  EXPECT_EQ(log_->events()[0].response_bytes, 2u) << "only chunk bodies count";
}

TEST_F(CallHandlesTest, DuplexHalvesReleaseTheCallWithTheSecond) {
  // Nothing published: releasing sends nothing.
  {
    auto call = duplex();
    auto [sink, stream] = std::move(*call).split();
  }
  EXPECT_TRUE(node_->sent().empty());
  EXPECT_FALSE(pending_->contains(kCallId));

  // The REQUEST went out and no terminal item was read: the second half to
  // go publishes CANCEL.
  auto call = duplex();
  ASSERT_TRUE(run(finish_sending_on(call)).has_value());
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].request->flags, kDx | REQUEST_END);
  EXPECT_TRUE(frames[0].request->body.empty());
  {
    auto [sink, stream] = std::move(*call).split();
    call.reset();
    { auto gone = std::move(sink); }
    EXPECT_EQ(cancels(), 0u) << "the receiving half still holds the call";
    EXPECT_TRUE(pending_->contains(kCallId));
  }
  EXPECT_EQ(node_->wait_sent(2).size(), 2u);
  EXPECT_EQ(cancels(), 1u);
  EXPECT_FALSE(pending_->contains(kCallId));
}

// A binding reads the id and the window once, before an operation takes the
// call away; the halves of a split keep the id.
TEST_F(CallHandlesTest, TheIdAndTheRequestWindowAreReadableOnEveryHandle) {
  EXPECT_EQ(client_stream()->call_id(), kCallId);
  EXPECT_FALSE(client_stream()->flow_controlled());
  EXPECT_TRUE(client_stream(0, 2)->flow_controlled());

  auto call = duplex();
  EXPECT_EQ(call->call_id(), kCallId);
  EXPECT_FALSE(call->flow_controlled());
  auto [sink, stream] = std::move(*call).split();
  EXPECT_EQ(sink.call_id(), kCallId);
  EXPECT_EQ(stream.call_id(), kCallId);
  EXPECT_FALSE(sink.flow_controlled());
}

TEST_F(CallHandlesTest, ADuplexReaderTooFarBehindLosesTheStreamAndTheReleaseCancels) {
  // Room for one unread chunk: the second gives the stream up, yet what
  // was queued is read first, and the call was not completed.
  auto call = duplex(std::make_shared<StreamQueueBudget>(1));
  ASSERT_TRUE(run(send_on(call, "a")).has_value());
  auto chunk = [](std::string_view body) {
    RpcResponsePayload r;
    r.headers.push_back(RpcHeader::text(kStreamingHeader, kStreamingContinue));
    r.body = Bytes::copy_from(body);
    return r;
  };
  pending_->dispatch_streaming_chunk(kProvider, chunk("x"), kCallId);
  pending_->dispatch_streaming_chunk(kProvider, chunk("y"), kCallId);
  EXPECT_FALSE(pending_->contains(kCallId));
  auto first = run(next_on(call));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(text(**first), "x");
  auto lost = run(next_on(call));
  ASSERT_TRUE(lost && !*lost);
  EXPECT_EQ(lost->error().to_string(), "transport: connection error: response queue overflow");
  EXPECT_FALSE(run(next_on(call)).has_value());
  call.reset();
  EXPECT_EQ(node_->wait_sent(2).size(), 2u);
  EXPECT_EQ(cancels(), 1u);
}

}  // namespace
}  // namespace zav::zura
