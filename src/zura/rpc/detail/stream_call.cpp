#include "zura/rpc/detail/stream_call.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/clock.h"
#include "rt/task.h"
#include "rt/time.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura::detail {

void ResponseWindow::add_credits(uint32_t n) {
  const size_t available = credits_.available_permits();
  if (available >= kMaxCredits) return;
  credits_.add_permits(std::min<size_t>(n, kMaxCredits - available));
}

bool ResponseWindow::try_take_one() {
  auto permit = credits_.try_acquire(1);
  if (!permit) return false;
  permit->forget();
  return true;
}

rt::Task<bool> ResponseWindow::take_one() {
  auto permit = co_await credits_.acquire(1);
  if (!permit) co_return false;
  permit->forget();  // a credit is spent for good
  co_return true;
}

std::string panic_text(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& ex) {
    return std::string("handler panicked: ") + ex.what();
  } catch (const std::string& s) {
    return "handler panicked: " + s;
  } catch (const char* s) {
    return std::string("handler panicked: ") + s;
  } catch (...) {
    return "handler panicked: <non-string panic>";
  }
}

uint64_t remaining_until(uint64_t deadline_ns) {
  const int64_t wall = base::process_clock().wall().count();
  if (wall < 0) return deadline_ns;
  const auto now = static_cast<uint64_t>(wall);
  return deadline_ns > now ? deadline_ns - now : 0;
}

rt::Task<HandlerOutcome> run_handler(rt::Task<RpcHandlerResult> computation, uint64_t deadline_ns,
                                     RpcCancellationToken token) {
  HandlerOutcome out;
  std::exception_ptr fault;
  auto deadline_cancels = [&](HandlerOutcome::Kind kind) {
    out.kind = kind;
    out.token_cancelled_by_deadline = !token.is_cancelled();
    token.cancel();
  };
  if (deadline_ns == 0) {
    try {
      auto result = co_await std::move(computation);
      out.result.emplace(std::move(result));
    } catch (...) {
      fault = std::current_exception();
    }
  } else {
    const uint64_t remaining = remaining_until(deadline_ns);
    if (remaining == 0) {
      {
        // Never started: dropping it releases what it owns (the sink, the
        // request stream) without running any of the handler.
        auto unstarted = std::move(computation);
      }
      deadline_cancels(HandlerOutcome::Kind::DeadlineAtSpawn);
      co_return out;
    }
    try {
      auto timed = co_await rt::timeout(base::Duration::from_nanos(remaining), std::move(computation));
      if (timed) {
        out.result.emplace(std::move(*timed));
      } else {
        deadline_cancels(HandlerOutcome::Kind::DeadlineExceeded);
      }
    } catch (...) {
      fault = std::current_exception();
    }
  }
  if (fault) {
    // An abort of this task (the runtime stopping) is not the handler's
    // fault: it unwinds without an answer.
    const auto cs = co_await rt::this_task::cancellation_state;
    if (cs.cancelled() != rt::asio::cancellation_type::none) std::rethrow_exception(fault);
    out.kind = HandlerOutcome::Kind::Panicked;
    out.panic_text = panic_text(fault);
  }
  co_return out;
}

RpcResponsePayload refusal(RpcStatus status, std::string text, bool end_header) {
  RpcResponsePayload r;
  r.status = status;
  r.body = base::Bytes(std::move(text));
  if (end_header) r.headers.push_back(RpcHeader::text(kStreamingHeader, kStreamingEnd));
  return r;
}

RpcResponsePayload stream_end_response() {
  RpcResponsePayload r;
  r.headers.push_back(RpcHeader::text(kStreamingHeader, kStreamingEnd));
  return r;
}

RpcResponsePayload stream_chunk_response(base::Bytes chunk) {
  RpcResponsePayload r;
  r.headers.push_back(RpcHeader::text(kStreamingHeader, kStreamingContinue));
  r.body = std::move(chunk);
  return r;
}

RpcResponsePayload terminal_response(const StreamModeTexts& texts, const CallEnd& end, HandlerOutcome outcome) {
  if (!end.forward_failure.empty()) return refusal(RpcStatus::Internal(), end.forward_failure, false);
  if (end.lost_requests != 0)
    return refusal(RpcStatus::Internal(), fmt::format("{} request chunks dropped", end.lost_requests), false);
  if (end.cancelled) return refusal(RpcStatus::Cancelled(), std::string(texts.cancelled), false);
  switch (outcome.kind) {
    case HandlerOutcome::Kind::DeadlineExceeded:
      return refusal(RpcStatus::Internal(), std::string(texts.deadline_exceeded), false);
    case HandlerOutcome::Kind::DeadlineAtSpawn:
      return refusal(RpcStatus::Internal(), std::string(texts.deadline_at_spawn), false);
    case HandlerOutcome::Kind::Panicked:
      return refusal(RpcStatus::Internal(), std::move(outcome.panic_text), false);
    case HandlerOutcome::Kind::Returned:
      break;
  }
  RpcHandlerResult& result = *outcome.result;
  if (!result) return result.error().to_response();
  if (end.lost_responses != 0)
    return refusal(RpcStatus::Internal(), fmt::format("{} response chunks dropped", end.lost_responses), false);
  return std::move(*result);
}

namespace {

rt::Task<void> publish_once(std::shared_ptr<RpcResponsePublisher> publisher, RpcCallKey key,
                            RpcResponsePayload response) {
  co_await publisher->publish(key, std::move(response));
}

}  // namespace

void spawn_answer(const rt::Executor& executor, std::shared_ptr<RpcResponsePublisher> publisher, RpcCallKey key,
                  RpcResponsePayload response) {
  rt::spawn(executor, publish_once(std::move(publisher), key, std::move(response))).detach();
}

namespace {

// Records why the forwarder gives up and stops the handler. A CANCEL that
// got there first stays the call's outcome.
void give_up(ForwardControl& control, std::string_view why) {
  if (control.token.is_cancelled()) return;
  control.failure = std::string(why);
  control.token.cancel();
}

// The longest a forwarder waits for one credit now.
base::Duration credit_wait(const ForwardControl& control) {
  if (control.deadline_ns == 0) return control.credit_stall;
  const auto left = base::Duration::from_nanos(remaining_until(control.deadline_ns));
  return left < control.credit_stall ? left : control.credit_stall;
}

}  // namespace

rt::Task<void> run_forwarder(std::shared_ptr<RpcResponsePublisher> publisher,
                             std::shared_ptr<ServiceMetricsAtomic> metrics, std::shared_ptr<ForwardControl> control,
                             RpcCallKey key, ChunkReceiver chunks) {
  for (;;) {
    auto chunk = co_await chunks.recv();
    if (!chunk) co_return;
    if (control->window && !control->window->try_take_one()) {
      auto credit = co_await rt::timeout(credit_wait(*control), control->window->take_one());
      if (!credit) {
        give_up(*control, kCreditStallText);
        co_return;
      }
      // Closed: the call was cancelled; what is still queued goes with the
      // queue.
      if (!*credit) co_return;
    }
    if (metrics) metrics->streaming_chunks_emitted_total.fetch_add(1, std::memory_order_relaxed);
    bool sent = false;
    RpcResponsePayload response = stream_chunk_response(std::move(*chunk));
    // A chunk that has its credit leaves from here, with nothing to race.
    if (auto now = publisher->try_publish_chunk_now(key, response)) {
      sent = *now;
    } else if (control->deadline_ns == 0) {
      sent = co_await publisher->publish_chunk(key, std::move(response));
    } else {
      // A chunk waiting for stream credit gives up with the call's deadline.
      const auto left = base::Duration::from_nanos(remaining_until(control->deadline_ns));
      auto timed = co_await rt::timeout(left, publisher->publish_chunk(key, std::move(response)));
      sent = timed && *timed;
    }
    if (!sent) {
      give_up(*control, kChunkPublishFailedText);
      co_return;
    }
  }
}

HandlerRunRecord::HandlerRunRecord(std::shared_ptr<ServiceMetricsAtomic> metrics)
    : metrics_(std::move(metrics)), started_(base::process_clock().monotonic()) {
  if (metrics_) metrics_->handler_started();
}

void HandlerRunRecord::finish(bool panicked) {
  if (done_) return;
  done_ = true;
  if (!metrics_) return;
  const auto elapsed = base::process_clock().monotonic() - started_;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  metrics_->handler_finished(ns < 0 ? 0 : static_cast<uint64_t>(ns), panicked);
}

std::optional<uint32_t> parse_window_header(const RpcHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name.size() != name.size() || !header_name_iequal(h.name, name)) continue;
    // Only the first header of the name counts, parsed or not.
    std::string_view v = h.value.as_string_view();
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
      if (n > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

}  // namespace zav::zura::detail
