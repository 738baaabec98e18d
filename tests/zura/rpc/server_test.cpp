// The unary server call state machine, driven by frames on a real runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <thread>
#include <stdexcept>
#include <vector>

#include "base/byte_io.h"
#include "base/clock.h"
#include "recording_node.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_wire.h"
#include "zura/rpc/server_fold.h"

namespace zav::zura {
namespace {

using base::Bytes;
using rpctest::small_runtime;

constexpr uint64_t kRoute = 0x7777;
constexpr uint64_t kSender = 41;
constexpr uint64_t kOrigin = 0xC0FFEE;

struct Answer {
  RpcCallKey key;
  RpcResponsePayload response;
};

// Collects every response the fold publishes.
class CollectingPublisher final : public RpcResponsePublisher {
 public:
  rt::Task<void> publish(RpcCallKey call, RpcResponsePayload response) override {
    std::lock_guard lock(mu_);
    answers_.push_back({call, std::move(response)});
    cv_.notify_all();
    co_return;
  }
  // Blocks until `n` answers were published (at most 20 s).
  std::vector<Answer> wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return answers_.size() >= n; });
    EXPECT_GE(answers_.size(), n) << "timed out waiting for answers";
    return answers_;
  }
  std::vector<Answer> for_key(const RpcCallKey& key) {
    std::lock_guard lock(mu_);
    std::vector<Answer> out;
    for (const auto& a : answers_)
      if (a.key == key) out.push_back(a);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

// What a handler does is named by the request's body.
//   "echo":  answers the body back at once
//   "gate":  waits until the test opens the gate of its invocation
//   "token": waits until its call is cancelled
//   "boom", "app", "throw", "throw-int": the failures of the table test
class ScriptedHandler final : public RpcHandler {
 public:
  rt::Task<RpcHandlerResult> call(RpcContext ctx) override {
    RpcCancellationToken gate;
    {
      std::lock_guard lock(mu_);
      contexts_.push_back(ctx);
      if (gates_.size() < contexts_.size()) gates_.resize(contexts_.size());
      gate = gates_[contexts_.size() - 1];
    }
    const std::string body(ctx.request.body.as_string_view());
    if (body == "gate") co_await gate.cancelled();
    if (body == "token") co_await ctx.cancellation.cancelled();
    if (body == "boom") co_return base::fail(RpcHandlerError::internal("boom"));
    if (body == "app") co_return base::fail(RpcHandlerError::application(42, Bytes::copy_from("\x01\x02")));
    if (body == "throw") throw std::runtime_error("kaput");
    if (body == "throw-int") throw 17;
    RpcResponsePayload r;
    r.headers.push_back(RpcHeader::text("x-echo", "1"));
    r.body = ctx.request.body;
    co_return r;
  }

  // Opens the gate of the n-th invocation (0-based), also before it runs.
  void open(size_t n) {
    RpcCancellationToken gate;
    {
      std::lock_guard lock(mu_);
      if (gates_.size() <= n) gates_.resize(n + 1);
      gate = gates_[n];
    }
    gate.cancel();
  }
  size_t invocations() {
    std::lock_guard lock(mu_);
    return contexts_.size();
  }
  RpcContext context(size_t n) {
    std::lock_guard lock(mu_);
    return contexts_.at(n);
  }

 private:
  std::mutex mu_;
  std::vector<RpcContext> contexts_;
  std::vector<RpcCancellationToken> gates_;
};

RpcRequestPayload request(std::string_view body, uint64_t deadline_ns = 0, RpcHeaders headers = {},
                          uint16_t flags = 0) {
  RpcRequestPayload r;
  r.service = "svc";
  r.body = Bytes::copy_from(body);
  r.deadline_ns = deadline_ns;
  r.headers = std::move(headers);
  r.flags = flags;
  return r;
}

RpcInboundEvent event(Bytes frame, uint64_t origin = kOrigin, uint64_t sender = kSender) {
  return RpcInboundEvent{std::move(frame), kRoute, origin, sender};
}

RpcInboundEvent request_event(const RpcRequestPayload& r, uint64_t call_id, uint64_t origin = kOrigin) {
  return event(*build_request_frame(origin, call_id, kRoute, r), origin);
}

RpcInboundEvent cancel_event(uint64_t call_id, uint64_t origin = kOrigin) {
  return event(build_cancel_frame(origin, call_id, kRoute), origin);
}

std::string text(const RpcResponsePayload& r) { return std::string(r.body.as_string_view()); }

class ServerFoldTest : public ::testing::Test {
 protected:
  void SetUp() override { make_fold(small_runtime()); }

  void make_fold(std::shared_ptr<rt::Runtime> runtime) {
    runtime_ = std::move(runtime);
    fold_ = std::make_shared<RpcServerFold>(handler_, publisher_, runtime_->executor());
    fold_->set_metrics(metrics_);
  }
  void apply(const RpcInboundEvent& e, std::optional<AdmittedCaller> admission = std::nullopt) {
    fold_->apply_frame(e.sender_node_id, e, std::move(admission));
  }
  // Waits until `n` handler runs have started (bounded).
  void wait_started(size_t n) {
    for (int i = 0; i < 2000 && handler_->invocations() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(handler_->invocations(), n);
  }
  // Waits until the fold's handlers have all finished and their gauge is
  // back to 0 (bounded).
  void wait_idle() {
    for (int i = 0; i < 2000 && metrics_->handler_in_flight.load() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(metrics_->handler_in_flight.load(), 0);
  }

  std::shared_ptr<ScriptedHandler> handler_ = std::make_shared<ScriptedHandler>();
  std::shared_ptr<CollectingPublisher> publisher_ = std::make_shared<CollectingPublisher>();
  std::shared_ptr<ServiceMetricsAtomic> metrics_ = std::make_shared<ServiceMetricsAtomic>();
  std::shared_ptr<rt::Runtime> runtime_;
  std::shared_ptr<RpcServerFold> fold_;
};

TEST_F(ServerFoldTest, RefusalsAndTheDeadlineWindow) {
  const uint64_t now = base::process_clock().wall_ns();
  // Not requests the fold can answer: too short to name a call, a REQUEST
  // without its route, kinds a unary server does not take.
  apply(event(Bytes(std::vector<uint8_t>(20, RPC_KIND_REQUEST))));
  apply(event(Bytes(std::vector<uint8_t>(28, RPC_KIND_REQUEST))));
  apply(event(insert_rpc_route(build_response_frame(kOrigin, 5, RpcResponsePayload{}), kRoute)));
  apply(event(build_stream_grant_frame(kOrigin, 5, kRoute, 4)));

  std::vector<uint8_t> empty_request(kRpcPrefixSize, 0);
  empty_request[0] = RPC_KIND_REQUEST;
  empty_request[rpc_offset::kCallId] = 1;
  base::store_le<uint64_t>(empty_request.data() + rpc_offset::kOrigin, kOrigin);
  apply(event(Bytes(std::move(empty_request))));
  apply(request_event(request("echo", 0), 2));
  apply(request_event(request("echo", now - 9'000'000'000), 3));
  apply(request_event(request("echo", now - 11'000'000'000), 4));

  publisher_->wait(4);
  auto one = [&](uint64_t call_id) {
    auto a = publisher_->for_key({kSender, kOrigin, call_id});
    EXPECT_EQ(a.size(), 1u) << "call " << call_id;
    return a.empty() ? RpcResponsePayload{} : a[0].response;
  };
  EXPECT_EQ(one(1).status, RpcStatus::BadRequest());
  EXPECT_EQ(text(one(1)), "malformed request: truncated payload at service length");
  EXPECT_EQ(one(2).status, RpcStatus::Ok());
  EXPECT_EQ(text(one(2)), "echo");
  EXPECT_EQ(one(3).status, RpcStatus::Ok());
  EXPECT_EQ(one(4).status, RpcStatus::DeadlineExceeded());
  EXPECT_EQ(text(one(4)), "deadline already passed when request landed");
  EXPECT_TRUE(one(4).headers.empty());
  wait_idle();
  EXPECT_EQ(publisher_->wait(4).size(), 4u);
  EXPECT_EQ(handler_->invocations(), 2u);
  EXPECT_EQ(fold_->in_flight(), 0u);
}

TEST_F(ServerFoldTest, DuplicateKeysAreRefusedButOtherOriginsServed) {
  apply(request_event(request("gate"), 9));
  apply(request_event(request("gate"), 9));
  apply(request_event(request("gate"), 9, kOrigin + 1));
  EXPECT_EQ(fold_->in_flight(), 2u);

  auto dup = publisher_->wait(1);
  EXPECT_EQ(dup[0].key, (RpcCallKey{kSender, kOrigin, 9}));
  EXPECT_EQ(dup[0].response.status, RpcStatus::Internal());
  EXPECT_EQ(text(dup[0].response), "duplicate REQUEST for already-in-flight call_id");

  handler_->open(0);
  handler_->open(1);
  publisher_->wait(3);
  EXPECT_EQ(publisher_->for_key({kSender, kOrigin, 9}).size(), 2u);
  ASSERT_EQ(publisher_->for_key({kSender, kOrigin + 1, 9}).size(), 1u);
  EXPECT_EQ(publisher_->for_key({kSender, kOrigin + 1, 9})[0].response.status, RpcStatus::Ok());
  wait_idle();
  EXPECT_EQ(fold_->in_flight(), 0u);
}

TEST_F(ServerFoldTest, CancelWhileTheHandlerWaitsAnswersCancelledOnce) {
  apply(request_event(request("token"), 3));
  wait_started(1);
  apply(cancel_event(999));  // not in flight: no effect, no answer
  EXPECT_EQ(fold_->in_flight(), 1u);
  apply(cancel_event(3));
  EXPECT_EQ(fold_->in_flight(), 0u);

  auto answers = publisher_->wait(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].key, (RpcCallKey{kSender, kOrigin, 3}));
  EXPECT_EQ(answers[0].response.status, RpcStatus::Cancelled());
  EXPECT_EQ(text(answers[0].response), "server observed CANCEL during handler execution");
  apply(cancel_event(3));  // already cancelled: nothing more
  wait_idle();
  EXPECT_EQ(publisher_->for_key({kSender, kOrigin, 3}).size(), 1u);
  EXPECT_EQ(metrics_->handler_invocations_total.load(), 1u);
  EXPECT_EQ(metrics_->handler_duration_count.load(), 1u);
}

TEST_F(ServerFoldTest, ReRequestAfterCancelKeepsTheNewCallsEntry) {
  const RpcCallKey key{kSender, kOrigin, 77};
  apply(request_event(request("gate"), 77));
  wait_started(1);
  apply(cancel_event(77));
  apply(request_event(request("gate"), 77));  // a new call under the old key
  wait_started(2);
  EXPECT_EQ(fold_->in_flight(), 1u);

  handler_->open(0);  // the cancelled call ends first
  auto first = publisher_->wait(1);
  EXPECT_EQ(first[0].response.status, RpcStatus::Cancelled());

  // The old task left the new call alone: it is still in flight, so a
  // duplicate is refused and its CANCEL would reach it.
  EXPECT_EQ(fold_->in_flight(), 1u);
  apply(request_event(request("gate"), 77));
  auto dup = publisher_->wait(2);
  EXPECT_EQ(dup[1].response.status, RpcStatus::Internal());

  handler_->open(1);
  auto all = publisher_->wait(3);
  EXPECT_EQ(all[2].key, key);
  EXPECT_EQ(all[2].response.status, RpcStatus::Ok());
  wait_idle();
  EXPECT_EQ(fold_->in_flight(), 0u);
  EXPECT_EQ(publisher_->for_key(key).size(), 3u);
}

TEST_F(ServerFoldTest, HandlerOutcomesMapToStatuses) {
  struct Case {
    std::string body;
    RpcStatus status;
    std::string text;
    bool headers;
  };
  const std::vector<Case> cases = {
      {"echo", RpcStatus::Ok(), "echo", true},
      {"boom", RpcStatus::Internal(), "boom", false},
      {"app", RpcStatus::Application(42), "\x01\x02", false},
      {"throw", RpcStatus::Internal(), "handler panicked: kaput", false},
      {"throw-int", RpcStatus::Internal(), "handler panicked: <non-string panic>", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) apply(request_event(request(cases[i].body), 100 + i));
  publisher_->wait(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    auto a = publisher_->for_key({kSender, kOrigin, 100 + i});
    ASSERT_EQ(a.size(), 1u) << cases[i].body;
    EXPECT_EQ(a[0].response.status, cases[i].status) << cases[i].body;
    EXPECT_EQ(text(a[0].response), cases[i].text) << cases[i].body;
    EXPECT_EQ(!a[0].response.headers.empty(), cases[i].headers) << cases[i].body;
  }
  wait_idle();
  EXPECT_EQ(metrics_->handler_invocations_total.load(), cases.size());
  EXPECT_EQ(metrics_->handler_panics_total.load(), 2u);
  EXPECT_EQ(metrics_->handler_duration_count.load(), cases.size());
  // The service goes on after a panic.
  apply(request_event(request("echo"), 200));
  EXPECT_EQ(publisher_->wait(cases.size() + 1).back().response.status, RpcStatus::Ok());
}

TEST_F(ServerFoldTest, ContextCarriesTheCallAndAdmittedCallsLoseTheirProofs) {
  const RpcHeaders headers = {RpcHeader::text("a", "1"), RpcHeader::text("zav-org-admission", "p1"),
                              RpcHeader::text("Zav-Org-Admission", "kept"),
                              RpcHeader::text("zav-org-admission", "p2"),
                              RpcHeader::text("traceparent", "00-abc-def-01")};
  AdmittedCaller admitted;
  admitted.entity = EntityId(std::array<uint8_t, 32>{7});
  apply(request_event(request("echo", 0, headers, FLAG_RPC_TRACE_CONTEXT), 1), admitted);
  apply(request_event(request("echo", 0, headers), 2));
  publisher_->wait(2);
  wait_idle();

  // Which context is which depends on the order the tasks ran in.
  auto c0 = handler_->context(0);
  auto c1 = handler_->context(1);
  const RpcContext& with = c0.call_id == 1 ? c0 : c1;
  const RpcContext& without = c0.call_id == 1 ? c1 : c0;

  std::vector<std::string> names;
  for (const auto& h : with.request.headers) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "Zav-Org-Admission", "traceparent"}));
  EXPECT_EQ(with.admission, admitted);
  ASSERT_TRUE(with.trace.has_value());
  EXPECT_EQ(with.trace->traceparent, "00-abc-def-01");
  EXPECT_EQ(with.caller_origin, kOrigin);
  EXPECT_EQ(with.sender_node_id, kSender);

  // A public request reaches the fold already stripped; the fold leaves it
  // as it is. Without the trace flag there is no trace context.
  EXPECT_EQ(without.request.headers, headers);
  EXPECT_FALSE(without.admission.has_value());
  EXPECT_FALSE(without.trace.has_value());
}

TEST_F(ServerFoldTest, CancelBeforeTheTaskRunsNeverStartsTheHandler) {
  // The one reactor thread is held while both frames are applied, so the
  // call's task cannot run before its CANCEL.
  make_fold(small_runtime(1));
  auto hold = std::make_shared<std::binary_semaphore>(0);
  auto held = rt::spawn(runtime_, [](std::shared_ptr<std::binary_semaphore> h) -> rt::Task<void> {
    h->acquire();
    co_return;
  }(hold));
  apply(request_event(request("echo"), 5));
  apply(cancel_event(5));
  hold->release();

  auto a = publisher_->wait(1);
  EXPECT_EQ(a[0].response.status, RpcStatus::Cancelled());
  EXPECT_EQ(text(a[0].response), "server observed CANCEL during handler execution");
  EXPECT_EQ(handler_->invocations(), 0u);
  EXPECT_EQ(metrics_->handler_invocations_total.load(), 0u);
  EXPECT_EQ(fold_->in_flight(), 0u);
}

}  // namespace
}  // namespace zav::zura
