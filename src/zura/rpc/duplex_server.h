// RpcDuplexFold: the call state machine of one served duplex service, and
// `RpcDuplexHandler`, what such a service implements.
//
// The request side is the client-streaming one (the upload read as a
// `RequestStream`, one credit returned per chunk read when asked for), the
// response side the server-streaming one (chunks through an
// `RpcResponseSink`, a forwarder, one terminal response) without a
// response window: STREAM_GRANT is ignored and chunks flow as fast as the
// publisher takes them. A REQUEST must carry both streaming flags. The
// call's deadline is enforced; CANCEL cancels the token and closes the
// upload, and the call answers status 5 once the handler has returned and
// its queued chunks are out. Refusals carry ("zrpc-streaming", "end").
//
// Concurrency as for every server fold: `apply_inbound` runs with the fold
// locked by its owner, one frame at a time, and never waits; the tables
// have locks of their own; call tasks run concurrently on the fold's
// executor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "rt/asio.h"
#include "zura/rpc/inbound_event.h"
#include "zura/rpc/request_stream.h"
#include "zura/rpc/response_sink.h"
#include "zura/rpc/rpc_handler.h"
#include "zura/rpc/rpc_metrics.h"

namespace zav::zura {

// Shared by reference counting; `call` may run concurrently for different
// calls. The handler may interleave reading the requests and writing the
// sink freely; the call ends when its computation ends.
class RpcDuplexHandler {
 public:
  virtual ~RpcDuplexHandler() = default;
  [[nodiscard]] virtual rt::Task<base::Result<void, RpcHandlerError>> call(RpcStreamingContext context,
                                                                           RequestStream requests,
                                                                           RpcResponseSink sink) = 0;
};

class RpcDuplexFold {
 public:
  // Call tasks are spawned on `executor`.
  RpcDuplexFold(std::shared_ptr<RpcDuplexHandler> handler, std::shared_ptr<RpcResponsePublisher> publisher,
                rt::Executor executor);
  ~RpcDuplexFold();
  RpcDuplexFold(const RpcDuplexFold&) = delete;
  RpcDuplexFold& operator=(const RpcDuplexFold&) = delete;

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

  std::shared_ptr<RpcDuplexHandler> handler_;
  std::shared_ptr<RpcResponsePublisher> publisher_;
  rt::Executor executor_;
  std::shared_ptr<Tables> tables_;
  std::optional<RequestGrantEmitter> emitter_;
  std::shared_ptr<ServiceMetricsAtomic> metrics_;
};

}  // namespace zav::zura
