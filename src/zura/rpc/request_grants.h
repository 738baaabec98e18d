// Request-window flow control of client-streaming and duplex calls.
//
// Server side: a grant emitter per served service feeds one grant task,
// which coalesces the credits consumed since its last round into one
// REQUEST_GRANT per call and sends each to the caller's reply channel.
// `reject_relayed_flow_controlled_request` refuses a REQUEST asking for a
// request window unless it came straight from its originator (or from no
// peer at all), since the grants could not reach it.
//
// Caller side: `add_request_grant_credits` adds a grant to the call's
// request window under the cap of 1,000,000 available credits, and
// `run_request_grant_intake` feeds the grants routed to a call into it and
// closes the window once the call's grants can no longer come, so that a
// send waiting for credit learns that the call has ended.
//
// All functions are safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rt/asio.h"
#include "rt/mpsc.h"
#include "rt/semaphore.h"
#include "zura/rpc/inbound_event.h"
#include "zura/rpc/request_stream.h"
#include "zura/rpc/rpc_handler.h"
#include "zura/rpc/rpc_metrics.h"
#include "zura/rpc/rpc_node_port.h"

namespace zav::zura {

inline constexpr size_t kMaxRequestWindowCredits = 1'000'000;

// Creates the emitter's queue and spawns the grant task on `executor`; the
// task ends (releasing the node) once every copy of the emitter is gone
// and the queue is drained. `own_origin` is written as the origin of every
// grant frame.
[[nodiscard]] RequestGrantEmitter build_request_grant_emitter(std::shared_ptr<RpcNodePort> node,
                                                              std::string service, uint64_t own_origin,
                                                              const rt::Executor& executor);

// The grant task itself: per round, the first item waited for and every
// item already queued, summed per call (saturating at the u32 maximum),
// then one frame per call, each send awaited in turn. A call whose reply
// channel name is not valid gets nothing; a failed send is dropped.
[[nodiscard]] rt::Task<void> run_request_grant_task(std::shared_ptr<RpcNodePort> node, std::string service,
                                                    uint64_t own_origin, rt::mpsc::Receiver<RequestGrantItem> items);

// Adds `credits` without lifting the available credits above 1,000,000;
// at or above the cap the grant is ignored, and 0 does nothing.
void add_request_grant_credits(rt::Semaphore& window, uint32_t credits);

// Adds every grant routed to the call to `window` until the call's credit
// channel closes, then closes the window. Must be spawned; the call's
// sending handle owns (and aborts) it.
[[nodiscard]] rt::Task<void> run_request_grant_intake(rt::mpsc::Receiver<uint32_t> credits,
                                                      std::shared_ptr<rt::Semaphore> window);

// Where a refused caller is told. Without it the refusal is silent, and
// the caller waits for a call that never started.
struct RelayedRefusalReply {
  std::shared_ptr<RpcResponsePublisher> publisher;
  rt::Executor executor;
  bool end_header = false;  // ("zrpc-streaming", "end"): a duplex service
};

inline constexpr std::string_view kRelayedWindowRefusalText =
    "flow-controlled request must come directly from its originator";

// True when the worker must drop the event: a REQUEST that decodes, asks
// for a request window and was delivered by a peer other than its
// originator (or by a peer the node has no entity for). Each refusal adds
// 1 to `relayed_window_refused_total` and, with `reply`, answers the
// caller status 6 with `kRelayedWindowRefusalText`. Never waits.
bool reject_relayed_flow_controlled_request(const RpcNodePort& node, ServiceMetricsAtomic* metrics,
                                            const RpcInboundEvent& event,
                                            const RelayedRefusalReply* reply = nullptr);

}  // namespace zav::zura
