#include "zura/rpc/streaming_server.h"

#include "rt/task.h"
#include "zura/rpc/detail/stream_call.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {

using detail::CallTable;
using detail::ResponseWindow;

struct RpcServerStreamingFold::Tables {
  detail::InFlightCalls calls;
  CallTable<std::shared_ptr<ResponseWindow>> windows;
};

namespace {

constexpr detail::StreamModeTexts kTexts{
    "server observed CANCEL during streaming handler execution",
    // A server-streaming call has no deadline of its own to enforce.
    {},
    {},
};

using Tables = RpcServerStreamingFold::Tables;

struct StreamingCall {
  std::shared_ptr<RpcStreamingHandler> handler;
  std::shared_ptr<RpcResponsePublisher> publisher;
  std::shared_ptr<Tables> tables;
  std::shared_ptr<ServiceMetricsAtomic> metrics;
  rt::Executor executor;
  std::shared_ptr<ResponseWindow> window;  // null: not flow-controlled
  base::Duration credit_stall;
  RpcCallKey key;
  RpcContext context;
};

// Removes the call's own entries once, at the latest when the call task
// unwinds; a window is closed as it leaves.
class OwnEntries {
 public:
  OwnEntries(std::shared_ptr<Tables> tables, RpcCallKey key, RpcCancellationToken token,
             std::shared_ptr<ResponseWindow> window)
      : tables_(std::move(tables)), key_(key), token_(std::move(token)), window_(std::move(window)) {}
  ~OwnEntries() { release(); }
  OwnEntries(const OwnEntries&) = delete;
  OwnEntries& operator=(const OwnEntries&) = delete;

  void release() {
    if (!tables_) return;
    detail::remove_own_call(tables_->calls, key_, token_);
    if (window_) {
      (void)tables_->windows.take_if(key_, [&](const auto& w) { return w == window_; });
      window_->close();
    }
    tables_.reset();
  }

 private:
  std::shared_ptr<Tables> tables_;
  RpcCallKey key_;
  RpcCancellationToken token_;
  std::shared_ptr<ResponseWindow> window_;
};

rt::Task<RpcHandlerResult> invoke(std::shared_ptr<RpcStreamingHandler> handler, RpcContext context,
                                  RpcResponseSink sink) {
  auto result = co_await handler->call(std::move(context), std::move(sink));
  if (!result) co_return base::fail(std::move(result.error()));
  co_return detail::stream_end_response();
}

rt::Task<void> call_task(StreamingCall call) {
  const RpcCancellationToken token = call.context.cancellation;
  OwnEntries entries(call.tables, call.key, token, call.window);
  detail::HandlerRunRecord record(call.metrics);

  auto [chunks, queued] = detail::make_chunk_queue();
  auto lost = std::make_shared<std::atomic<uint64_t>>(0);
  auto control = std::make_shared<detail::ForwardControl>();
  control->window = call.window;
  control->token = token;
  control->credit_stall = call.credit_stall;
  control->deadline_ns = call.context.request.deadline_ns;
  auto forwarder = rt::spawn(call.executor,
                             detail::run_forwarder(call.publisher, call.metrics, control, call.key, std::move(queued)));
  RpcResponseSink sink(std::move(chunks), call.metrics, lost);
  auto outcome = co_await detail::run_handler(invoke(call.handler, std::move(call.context), std::move(sink)),
                                              0, token);
  // The handler's computation is gone, and with it the sink: the queue
  // closes once the forwarder has taken what is left.
  (void)co_await forwarder.join();  // a fault inside the forwarder is ignored
  record.finish(outcome.kind == detail::HandlerOutcome::Kind::Panicked);

  detail::CallEnd end;
  end.forward_failure = std::move(control->failure);
  end.cancelled = token.is_cancelled();
  end.lost_responses = lost->load(std::memory_order_relaxed);
  RpcResponsePayload response = detail::terminal_response(kTexts, end, std::move(outcome));
  entries.release();
  co_await call.publisher->publish(call.key, std::move(response));
}

}  // namespace

RpcServerStreamingFold::RpcServerStreamingFold(std::shared_ptr<RpcStreamingHandler> handler,
                                               std::shared_ptr<RpcResponsePublisher> publisher,
                                               rt::Executor executor)
    : handler_(std::move(handler)),
      publisher_(std::move(publisher)),
      executor_(std::move(executor)),
      tables_(std::make_shared<Tables>()) {}

RpcServerStreamingFold::~RpcServerStreamingFold() = default;

size_t RpcServerStreamingFold::in_flight() const { return tables_->calls.size(); }
size_t RpcServerStreamingFold::windows() const { return tables_->windows.size(); }

void RpcServerStreamingFold::apply_inbound(const RpcInboundEvent& event) {
  const auto header = RpcFrameHeader::parse(event.frame.span());
  if (!header) return;
  const RpcCallKey key{event.sender_node_id, header->origin, header->call_id};
  switch (header->kind) {
    case RPC_KIND_REQUEST:
      if (event.frame.size() < kRpcPrefixSize) return;
      apply_request(key, event.frame);
      return;
    case RPC_KIND_CANCEL: {
      if (auto token = tables_->calls.take(key)) token->cancel();
      if (auto window = tables_->windows.take(key)) (*window)->close();
      return;
    }
    case RPC_KIND_STREAM_GRANT: {
      const auto credits = parse_stream_grant(event.frame.span());
      if (!credits) return;
      if (auto window = tables_->windows.find(key)) (*window)->add_credits(*credits);
      return;
    }
    default:
      return;
  }
}

void RpcServerStreamingFold::apply_request(const RpcCallKey& key, const base::Bytes& frame) {
  auto request = RpcRequestPayload::decode(frame.slice(kRpcPrefixSize));
  if (!request) {
    detail::spawn_answer(executor_, publisher_, key,
                         detail::refusal(RpcStatus::BadRequest(),
                                         "malformed request: " + request.error().to_string(), true));
    return;
  }
  if (tables_->calls.contains(key)) {
    detail::spawn_answer(executor_, publisher_, key,
                         detail::refusal(RpcStatus::Internal(), "duplicate REQUEST for already-in-flight call_id",
                                         true));
    return;
  }
  RpcCancellationToken token;
  // Only this worker inserts, so the key is still free.
  (void)tables_->calls.insert_new(key, token);

  std::shared_ptr<ResponseWindow> window;
  if (auto initial = detail::parse_window_header(request->headers, kStreamWindowInitialHeader)) {
    window = std::make_shared<ResponseWindow>(*initial);
    tables_->windows.insert_or_replace(key, window);
  }
  std::optional<TraceContext> trace;
  if (request->flags & FLAG_RPC_TRACE_CONTEXT) trace = extract_trace_context(request->headers);

  StreamingCall call{handler_,
                     publisher_,
                     tables_,
                     metrics_,
                     executor_,
                     std::move(window),
                     credit_stall_,
                     key,
                     RpcContext{std::move(*request), std::move(trace), token, key.origin, key.sender_node_id,
                                key.call_id, std::nullopt}};
  rt::spawn(executor_, call_task(std::move(call))).detach();
}

}  // namespace zav::zura
