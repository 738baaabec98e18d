#include "zura/rpc/client_stream_server.h"

#include "rt/task.h"
#include "zura/rpc/detail/stream_call.h"
#include "zura/rpc/detail/upload.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {

struct RpcStreamingRequestFold::Tables {
  std::shared_ptr<detail::InFlightCalls> calls = std::make_shared<detail::InFlightCalls>();
  std::shared_ptr<detail::ChunkSenders> senders = std::make_shared<detail::ChunkSenders>();
};

namespace {

constexpr detail::StreamModeTexts kTexts{
    "server observed CANCEL during client-streaming handler execution",
    "handler deadline_ns exceeded",
    "handler deadline_ns already expired at spawn",
};

struct UploadCall {
  std::shared_ptr<RpcClientStreamingHandler> handler;
  std::shared_ptr<RpcResponsePublisher> publisher;
  std::shared_ptr<detail::InFlightCalls> calls;
  std::shared_ptr<detail::ChunkSenders> senders;
  std::shared_ptr<ServiceMetricsAtomic> metrics;
  std::weak_ptr<const detail::UploadEntry> upload;
  std::shared_ptr<std::atomic<uint64_t>> lost;
  RpcCallKey key;
  RpcStreamingContext context;
  RequestStream stream;
};

rt::Task<RpcHandlerResult> invoke(std::shared_ptr<RpcClientStreamingHandler> handler, RpcStreamingContext context,
                                  RequestStream stream) {
  auto result = co_await handler->call(std::move(context), std::move(stream));
  co_return result;
}

rt::Task<void> call_task(UploadCall call) {
  const RpcCancellationToken token = call.context.cancellation;
  const uint64_t deadline_ns = call.context.deadline_ns;
  detail::OwnUploadCall entries(call.calls, call.senders, call.key, token, call.upload);
  detail::HandlerRunRecord record(call.metrics);
  auto outcome = co_await detail::run_handler(invoke(call.handler, std::move(call.context), std::move(call.stream)),
                                              deadline_ns, token);
  record.finish(outcome.kind == detail::HandlerOutcome::Kind::Panicked);

  detail::CallEnd end;
  end.cancelled = token.is_cancelled() && !outcome.token_cancelled_by_deadline;
  end.lost_requests = call.lost->load(std::memory_order_relaxed);
  RpcResponsePayload response = detail::terminal_response(kTexts, end, std::move(outcome));
  entries.release();
  co_await call.publisher->publish(call.key, std::move(response));
}

}  // namespace

RpcStreamingRequestFold::RpcStreamingRequestFold(std::shared_ptr<RpcClientStreamingHandler> handler,
                                                 std::shared_ptr<RpcResponsePublisher> publisher,
                                                 rt::Executor executor)
    : handler_(std::move(handler)),
      publisher_(std::move(publisher)),
      executor_(std::move(executor)),
      tables_(std::make_shared<Tables>()) {}

RpcStreamingRequestFold::~RpcStreamingRequestFold() = default;

size_t RpcStreamingRequestFold::in_flight() const { return tables_->calls->size(); }
size_t RpcStreamingRequestFold::open_uploads() const { return tables_->senders->size(); }

void RpcStreamingRequestFold::apply_inbound(const RpcInboundEvent& event) {
  detail::route_upload_frame(event, *tables_->calls, *tables_->senders,
                             [this](const RpcCallKey& key, const base::Bytes& frame) { apply_request(key, frame); });
}

void RpcStreamingRequestFold::apply_request(const RpcCallKey& key, const base::Bytes& frame) {
  auto admitted = detail::admit_upload_request(executor_, publisher_, *tables_->calls, *tables_->senders, key, frame,
                                               FLAG_RPC_CLIENT_STREAMING_REQUEST,
                                               "REQUEST on a client-streaming service must set FLAG_RPC_CLIENT_STREAMING_REQUEST", false, emitter_);
  if (!admitted) return;
  auto& request = admitted->request;
  auto& token = admitted->token;
  auto& upload = admitted->upload;
  auto& emitter = admitted->emitter;
  auto& trace = admitted->trace;

  UploadCall call{handler_,
                  publisher_,
                  tables_->calls,
                  tables_->senders,
                  metrics_,
                  upload.entry,
                  upload.lost,
                  key,
                  RpcStreamingContext{std::move(request.headers), std::move(trace), token, key.origin, key.call_id,
                                      request.deadline_ns},
                  RequestStream(std::move(upload.chunks), std::move(emitter), key, upload.lost)};
  rt::spawn(executor_, call_task(std::move(call))).detach();
}

}  // namespace zav::zura
