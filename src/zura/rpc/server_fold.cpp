#include "zura/rpc/server_fold.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "rt/task.h"
#include "zura/rpc/detail/stream_call.h"
#include "zura/rpc/preflight.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {

RpcResponsePayload RpcHandlerError::to_response() const {
  RpcResponsePayload r;
  if (kind == Kind::Internal) {
    r.status = RpcStatus::Internal();
    r.body = base::Bytes::copy_from(message);
  } else {
    r.status = RpcStatus::Application(code);
    r.body = body;
  }
  return r;
}

// The table of calls every server fold keeps.
struct RpcServerFold::InFlight : detail::InFlightCalls {
  // Removes the entry only while it still holds `token`.
  void remove_own(const RpcCallKey& key, const RpcCancellationToken& token) {
    detail::remove_own_call(*this, key, token);
  }
};

namespace {

RpcResponsePayload status_response(RpcStatus status, std::string body) {
  return detail::refusal(status, std::move(body), false);
}

using detail::panic_text;

struct HandlerCall {
  std::shared_ptr<RpcHandler> handler;
  std::shared_ptr<RpcResponsePublisher> publisher;
  std::shared_ptr<RpcServerFold::InFlight> in_flight;
  std::shared_ptr<ServiceMetricsAtomic> metrics;
  RpcCallKey key;
  RpcContext context;
};

rt::Task<void> handler_task(HandlerCall call) {
  const RpcCancellationToken token = call.context.cancellation;
  RpcResponsePayload response;
  if (token.is_cancelled()) {
    // Cancelled before the task first ran: the handler is not started at
    // all, so a call the caller gave up never has its side effects.
    response = status_response(RpcStatus::Cancelled(), "server observed CANCEL during handler execution");
  } else {
    if (call.metrics) call.metrics->handler_started();
    const auto started = base::process_clock().monotonic();
    std::optional<RpcHandlerResult> result;
    std::exception_ptr panic;
    try {
      result.emplace(co_await call.handler->call(std::move(call.context)));
    } catch (...) {
      panic = std::current_exception();
    }
    const auto elapsed = base::process_clock().monotonic() - started;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    if (panic && (co_await rt::this_task::cancellation_state).cancelled() != rt::asio::cancellation_type::none) {
      // An abort of the task itself (runtime shutdown) is not the
      // handler's failure: it unwinds without an answer.
      if (call.metrics) call.metrics->handler_finished(ns < 0 ? 0 : static_cast<uint64_t>(ns), false);
      call.in_flight->remove_own(call.key, token);
      std::rethrow_exception(panic);
    }
    if (call.metrics) call.metrics->handler_finished(ns < 0 ? 0 : static_cast<uint64_t>(ns), panic != nullptr);

    if (token.is_cancelled()) {
      response = status_response(RpcStatus::Cancelled(), "server observed CANCEL during handler execution");
    } else if (panic) {
      response = status_response(RpcStatus::Internal(), panic_text(panic));
    } else if (result->has_value()) {
      response = std::move(**result);
    } else {
      response = result->error().to_response();
    }
  }
  call.in_flight->remove_own(call.key, token);
  co_await call.publisher->publish(call.key, std::move(response));
}

}  // namespace

RpcServerFold::RpcServerFold(std::shared_ptr<RpcHandler> handler, std::shared_ptr<RpcResponsePublisher> publisher,
                             rt::Executor executor)
    : handler_(std::move(handler)),
      publisher_(std::move(publisher)),
      executor_(std::move(executor)),
      in_flight_(std::make_shared<InFlight>()) {}

RpcServerFold::~RpcServerFold() = default;

size_t RpcServerFold::in_flight() const { return in_flight_->size(); }

void RpcServerFold::answer_now(const RpcCallKey& key, RpcResponsePayload response) {
  detail::spawn_answer(executor_, publisher_, key, std::move(response));
}

void RpcServerFold::apply_frame(uint64_t sender_node_id, const RpcInboundEvent& event,
                                std::optional<AdmittedCaller> admission) {
  const auto header = RpcFrameHeader::parse(event.frame.span());
  if (!header) return;
  const RpcCallKey key{sender_node_id, header->origin, header->call_id};
  switch (header->kind) {
    case RPC_KIND_REQUEST:
      if (event.frame.size() < kRpcPrefixSize) return;
      apply_request(key, event.frame, std::move(admission));
      return;
    case RPC_KIND_CANCEL:
      if (auto removed = in_flight_->take(key)) removed->cancel();
      return;
    default:
      return;
  }
}

void RpcServerFold::apply_request(const RpcCallKey& key, const base::Bytes& frame,
                                  std::optional<AdmittedCaller> admission) {
  auto request = RpcRequestPayload::decode(frame.slice(kRpcPrefixSize));
  if (!request) {
    answer_now(key, status_response(RpcStatus::BadRequest(), "malformed request: " + request.error().to_string()));
    return;
  }
  if (admission) strip_public_admission_header(request->headers);

  if (request->deadline_ns != 0) {
    const auto wall = base::process_clock().wall().count();
    if (wall >= 0) {
      const auto now = static_cast<uint64_t>(wall);
      const uint64_t floor = now > kLateRequestGraceNs ? now - kLateRequestGraceNs : 0;
      if (request->deadline_ns < floor) {
        answer_now(key, status_response(RpcStatus::DeadlineExceeded(), "deadline already passed when request landed"));
        return;
      }
    }
  }

  RpcCancellationToken token;
  if (!in_flight_->insert_new(key, token)) {
    answer_now(key, status_response(RpcStatus::Internal(), "duplicate REQUEST for already-in-flight call_id"));
    return;
  }

  std::optional<TraceContext> trace;
  if (request->flags & FLAG_RPC_TRACE_CONTEXT) trace = extract_trace_context(request->headers);
  HandlerCall call{handler_, publisher_, in_flight_, metrics_, key,
                   RpcContext{std::move(*request), std::move(trace), token, key.origin, key.sender_node_id,
                              key.call_id, std::move(admission)}};
  rt::spawn(executor_, handler_task(std::move(call))).detach();
}

}  // namespace zav::zura
