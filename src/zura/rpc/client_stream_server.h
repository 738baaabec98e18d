// RpcStreamingRequestFold: the call state machine of one served
// client-streaming service, and `RpcClientStreamingHandler`, what such a
// service implements.
//
// A REQUEST flagged client-streaming that decodes and is not already in
// flight opens the call's upload (its body is the first chunk) and starts
// its call task; REQUEST_CHUNK frames feed the upload until REQUEST_END.
// The handler reads the upload as a `RequestStream` (returning one credit
// per chunk when the caller asked for a request window and a grant emitter
// is attached) and answers once; the call's deadline is enforced. CANCEL
// cancels the token and closes the upload; the handler runs on and the
// call answers status 5. Every response of this mode is a single one with
// no headers, except a handler's own response.
//
// Concurrency as for every server fold: `apply_inbound` runs with the fold
// locked by its owner, one frame at a time, and never waits; the tables
// have locks of their own; call tasks run concurrently on the fold's
// executor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "rt/asio.h"
#include "zura/rpc/inbound_event.h"
#include "zura/rpc/request_stream.h"
#include "zura/rpc/rpc_handler.h"
#include "zura/rpc/rpc_metrics.h"

namespace zav::zura {

// Shared by reference counting; `call` may run concurrently for different
// calls. Nothing of the handler runs before the returned task is awaited.
class RpcClientStreamingHandler {
 public:
  virtual ~RpcClientStreamingHandler() = default;
  [[nodiscard]] virtual rt::Task<RpcHandlerResult> call(RpcStreamingContext context, RequestStream stream) = 0;
};

class RpcStreamingRequestFold {
 public:
  // Call tasks are spawned on `executor`.
  RpcStreamingRequestFold(std::shared_ptr<RpcClientStreamingHandler> handler,
                          std::shared_ptr<RpcResponsePublisher> publisher, rt::Executor executor);
  ~RpcStreamingRequestFold();
  RpcStreamingRequestFold(const RpcStreamingRequestFold&) = delete;
  RpcStreamingRequestFold& operator=(const RpcStreamingRequestFold&) = delete;

  // Both set by the serving code before the first frame; a later emitter
  // replaces (and releases) an earlier one.
  void with_grant_emitter(RequestGrantEmitter emitter) { emitter_ = std::move(emitter); }
  void set_metrics(std::shared_ptr<ServiceMetricsAtomic> metrics) { metrics_ = std::move(metrics); }

  void apply_inbound(const RpcInboundEvent& event);

  // Calls accepted and neither cancelled nor about to answer.
  [[nodiscard]] size_t in_flight() const;
  // Calls whose upload is still open.
  [[nodiscard]] size_t open_uploads() const;

  struct Tables;

 private:
  void apply_request(const RpcCallKey& key, const base::Bytes& frame);

  std::shared_ptr<RpcClientStreamingHandler> handler_;
  std::shared_ptr<RpcResponsePublisher> publisher_;
  rt::Executor executor_;
  std::shared_ptr<Tables> tables_;
  std::optional<RequestGrantEmitter> emitter_;
  std::shared_ptr<ServiceMetricsAtomic> metrics_;
};

}  // namespace zav::zura
