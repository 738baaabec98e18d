// RpcServerFold: the call state machine of one served unary service.
//
// Every frame of the service's request channel is applied to it, one at a
// time, by the service's worker. A REQUEST that decodes, is not more than
// 10 s late and is not already in flight gets a token in the in-flight
// table and a handler task; the task answers exactly once through the
// publisher. A CANCEL removes the call from the table and cancels its
// token; the handler still runs to its end and the caller is then told
// status 5. Refused requests never enter the table.
//
// A task removes its table entry only while the entry still holds its own
// token: after a CANCEL, a new REQUEST with the same key is a new call, and
// the old task must leave it alone.
//
// `apply_frame` is called with the fold locked by its owner (one frame at
// a time); the in-flight table has a lock of its own, held for one lookup,
// insert or removal, never across a handler or a publish. Handler tasks
// run concurrently and outlive neither their shared state nor the fold's
// executor's runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "rt/asio.h"
#include "zura/rpc/inbound_event.h"
#include "zura/rpc/org_admission.h"
#include "zura/rpc/rpc_handler.h"
#include "zura/rpc/rpc_metrics.h"

namespace zav::zura {

// A deadline further than this in the past refuses the REQUEST.
inline constexpr uint64_t kLateRequestGraceNs = 10'000'000'000;

class RpcServerFold {
 public:
  // Handler tasks are spawned on `executor`.
  RpcServerFold(std::shared_ptr<RpcHandler> handler, std::shared_ptr<RpcResponsePublisher> publisher,
                rt::Executor executor);
  ~RpcServerFold();
  RpcServerFold(const RpcServerFold&) = delete;
  RpcServerFold& operator=(const RpcServerFold&) = delete;

  // Set by the serving code before the first frame.
  void set_metrics(std::shared_ptr<ServiceMetricsAtomic> metrics) { metrics_ = std::move(metrics); }

  // Applies one frame; every outcome leaves as a response through the
  // publisher, now or from the call's task. `admission` is present for a
  // call the protected dispatch admitted: its admission headers are
  // removed before the handler sees the request.
  void apply_frame(uint64_t sender_node_id, const RpcInboundEvent& event,
                   std::optional<AdmittedCaller> admission);

  // Calls whose handler is running and was not cancelled.
  [[nodiscard]] size_t in_flight() const;

  struct InFlight;

 private:
  void apply_request(const RpcCallKey& key, const base::Bytes& frame, std::optional<AdmittedCaller> admission);
  void answer_now(const RpcCallKey& key, RpcResponsePayload response);

  std::shared_ptr<RpcHandler> handler_;
  std::shared_ptr<RpcResponsePublisher> publisher_;
  rt::Executor executor_;
  std::shared_ptr<InFlight> in_flight_;
  std::shared_ptr<ServiceMetricsAtomic> metrics_;
};

}  // namespace zav::zura
