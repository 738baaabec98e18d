#include "zura/rpc/duplex_server.h"

#include "rt/task.h"
#include "zura/rpc/detail/stream_call.h"
#include "zura/rpc/detail/upload.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {

struct RpcDuplexFold::Tables {
  std::shared_ptr<detail::InFlightCalls> calls = std::make_shared<detail::InFlightCalls>();
  std::shared_ptr<detail::ChunkSenders> senders = std::make_shared<detail::ChunkSenders>();
};

namespace {

constexpr detail::StreamModeTexts kTexts{
    "server observed CANCEL during duplex handler execution",
    "duplex handler deadline_ns exceeded",
    "duplex handler deadline_ns already expired at spawn",
};

constexpr uint16_t kDuplexFlags = FLAG_RPC_CLIENT_STREAMING_REQUEST | FLAG_RPC_STREAMING_RESPONSE;

struct DuplexCall {
  std::shared_ptr<RpcDuplexHandler> handler;
  std::shared_ptr<RpcResponsePublisher> publisher;
  std::shared_ptr<detail::InFlightCalls> calls;
  std::shared_ptr<detail::ChunkSenders> senders;
  std::shared_ptr<ServiceMetricsAtomic> metrics;
  rt::Executor executor;
  std::weak_ptr<const detail::UploadEntry> upload;
  std::shared_ptr<std::atomic<uint64_t>> lost_requests;
  RpcCallKey key;
  RpcStreamingContext context;
  RequestStream requests;
};

rt::Task<RpcHandlerResult> invoke(std::shared_ptr<RpcDuplexHandler> handler, RpcStreamingContext context,
                                  RequestStream requests, RpcResponseSink sink) {
  auto result = co_await handler->call(std::move(context), std::move(requests), std::move(sink));
  if (!result) co_return base::fail(std::move(result.error()));
  co_return detail::stream_end_response();
}

rt::Task<void> call_task(DuplexCall call) {
  const RpcCancellationToken token = call.context.cancellation;
  const uint64_t deadline_ns = call.context.deadline_ns;
  detail::OwnUploadCall entries(call.calls, call.senders, call.key, token, call.upload);
  detail::HandlerRunRecord record(call.metrics);

  auto [chunks, queued] = detail::make_chunk_queue();
  auto lost_responses = std::make_shared<std::atomic<uint64_t>>(0);
  auto control = std::make_shared<detail::ForwardControl>();
  control->token = token;
  auto forwarder = rt::spawn(call.executor,
                             detail::run_forwarder(call.publisher, call.metrics, control, call.key, std::move(queued)));
  RpcResponseSink sink(std::move(chunks), call.metrics, lost_responses);
  auto outcome = co_await detail::run_handler(
      invoke(call.handler, std::move(call.context), std::move(call.requests), std::move(sink)), deadline_ns, token);
  // The computation is gone, and with it the sink and the request stream.
  (void)co_await forwarder.join();  // a fault inside the forwarder is ignored
  record.finish(outcome.kind == detail::HandlerOutcome::Kind::Panicked);

  detail::CallEnd end;
  end.forward_failure = std::move(control->failure);
  end.cancelled = token.is_cancelled() && !outcome.token_cancelled_by_deadline;
  end.lost_requests = call.lost_requests->load(std::memory_order_relaxed);
  end.lost_responses = lost_responses->load(std::memory_order_relaxed);
  RpcResponsePayload response = detail::terminal_response(kTexts, end, std::move(outcome));
  entries.release();
  co_await call.publisher->publish(call.key, std::move(response));
}

}  // namespace

RpcDuplexFold::RpcDuplexFold(std::shared_ptr<RpcDuplexHandler> handler,
                             std::shared_ptr<RpcResponsePublisher> publisher, rt::Executor executor)
    : handler_(std::move(handler)),
      publisher_(std::move(publisher)),
      executor_(std::move(executor)),
      tables_(std::make_shared<Tables>()) {}

RpcDuplexFold::~RpcDuplexFold() = default;

size_t RpcDuplexFold::in_flight() const { return tables_->calls->size(); }
size_t RpcDuplexFold::open_uploads() const { return tables_->senders->size(); }

void RpcDuplexFold::apply_inbound(const RpcInboundEvent& event) {
  detail::route_upload_frame(event, *tables_->calls, *tables_->senders,
                             [this](const RpcCallKey& key, const base::Bytes& frame) { apply_request(key, frame); });
}

void RpcDuplexFold::apply_request(const RpcCallKey& key, const base::Bytes& frame) {
  auto admitted = detail::admit_upload_request(executor_, publisher_, *tables_->calls, *tables_->senders, key, frame,
                                               kDuplexFlags,
                                               "REQUEST on a duplex service must set FLAG_RPC_CLIENT_STREAMING_REQUEST and FLAG_RPC_STREAMING_RESPONSE", true, emitter_);
  if (!admitted) return;
  auto& request = admitted->request;
  auto& token = admitted->token;
  auto& upload = admitted->upload;
  auto& emitter = admitted->emitter;
  auto& trace = admitted->trace;

  DuplexCall call{handler_,
                  publisher_,
                  tables_->calls,
                  tables_->senders,
                  metrics_,
                  executor_,
                  upload.entry,
                  upload.lost,
                  key,
                  RpcStreamingContext{std::move(request.headers), std::move(trace), token, key.origin, key.call_id,
                                      request.deadline_ns},
                  RequestStream(std::move(upload.chunks), std::move(emitter), key, upload.lost)};
  rt::spawn(executor_, call_task(std::move(call))).detach();
}

}  // namespace zav::zura
