// RpcServerStreamingFold: the call state machine of one served
// server-streaming service, and `RpcStreamingHandler`, what such a service
// implements.
//
// A REQUEST that decodes and is not already in flight gets a token in the
// in-flight table, an optional response window (the header
// "zrpc-stream-window-initial") and a call task; the handler emits chunks
// through its `RpcResponseSink`, a forwarder publishes them as "continue"
// chunks (one credit each when the call has a window), and once the
// handler has returned and every queued chunk is out the call ends with
// exactly one terminal response. STREAM_GRANT adds credits to the window;
// CANCEL cancels the token and closes the window, which releases a
// forwarder waiting for credit. Malformed and duplicate REQUESTs get their
// one refusal, with ("zrpc-streaming", "end"). The request's deadline is
// not enforced here.
//
// `apply_inbound` is called with the fold locked by its owner, one frame at
// a time, in arrival order; it never waits. The tables have locks of their
// own, held for one lookup, insertion or removal. Call tasks run
// concurrently on the fold's executor and keep what they share alive.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "rt/asio.h"
#include "zura/rpc/inbound_event.h"
#include "zura/rpc/response_sink.h"
#include "zura/rpc/rpc_handler.h"
#include "zura/rpc/rpc_metrics.h"

namespace zav::zura {

// Shared by reference counting; `call` may run concurrently for different
// calls. An exception escaping the task counts as a panic of the handler.
class RpcStreamingHandler {
 public:
  virtual ~RpcStreamingHandler() = default;
  [[nodiscard]] virtual rt::Task<base::Result<void, RpcHandlerError>> call(RpcContext context,
                                                                           RpcResponseSink sink) = 0;
};

class RpcServerStreamingFold {
 public:
  // Call tasks are spawned on `executor`.
  RpcServerStreamingFold(std::shared_ptr<RpcStreamingHandler> handler,
                         std::shared_ptr<RpcResponsePublisher> publisher, rt::Executor executor);
  ~RpcServerStreamingFold();
  RpcServerStreamingFold(const RpcServerStreamingFold&) = delete;
  RpcServerStreamingFold& operator=(const RpcServerStreamingFold&) = delete;

  // Set by the serving code before the first frame.
  void set_metrics(std::shared_ptr<ServiceMetricsAtomic> metrics) { metrics_ = std::move(metrics); }

  void apply_inbound(const RpcInboundEvent& event);

  // Calls accepted and neither cancelled nor about to answer.
  [[nodiscard]] size_t in_flight() const;
  // Calls with a response window.
  [[nodiscard]] size_t windows() const;

  struct Tables;

 private:
  void apply_request(const RpcCallKey& key, const base::Bytes& frame);

  std::shared_ptr<RpcStreamingHandler> handler_;
  std::shared_ptr<RpcResponsePublisher> publisher_;
  rt::Executor executor_;
  std::shared_ptr<Tables> tables_;
  std::shared_ptr<ServiceMetricsAtomic> metrics_;
};

}  // namespace zav::zura
