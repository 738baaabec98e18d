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
// forwarder waiting for credit; a credit that does not come within the
// stall limit (or the request's deadline) ends the call with status 6, as
// does a chunk whose publication failed (one refused for stream credit
// fails only once the deadline or the credit wait limit has passed). Malformed and duplicate REQUESTs
// get their one refusal, with ("zrpc-streaming", "end"). The handler's run
// is not bounded by the request's deadline.
//
// `apply_inbound` is called with the fold locked by its owner, one frame at
// a time, in arrival order; it never waits. The tables have locks of their
// own, held for one lookup, insertion or removal. Call tasks run
// concurrently on the fold's executor and keep what they share alive.
#pragma once

#include <cstdint>
#include <memory>

#include "base/duration.h"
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

// A caller that opened a response window and then neither grants nor
// cancels would hold its call (the task, the gauge, up to 1024 chunks) for
// ever: a call waits this long for one credit at most.
inline constexpr base::Duration kStreamCreditStallLimit = base::Duration::from_secs(120);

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
  // How long a flow-controlled call waits for one credit before it ends
  // with status 6 (the request's deadline, when sooner, bounds it too).
  // Applies to calls accepted later.
  void set_credit_stall_limit(base::Duration limit) { credit_stall_ = limit; }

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
  base::Duration credit_stall_ = kStreamCreditStallLimit;
};

}  // namespace zav::zura
