// What the node's streaming servers (server-streaming, client-streaming,
// duplex) share: the serve sequence, the inbound callback and queue, the
// per-service request worker and the response publisher. A mode plugs in
// its call state machine and says whether its worker refuses relayed
// flow-controlled requests.
//
// Internal to the node's RPC methods.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "rt/asio.h"
#include "zura/node/zura_node.h"
#include "zura/rpc/inbound_event.h"
#include "zura/rpc/rpc_handler.h"
#include "zura/rpc/rpc_metrics.h"
#include "zura/rpc/request_grants.h"
#include "zura/rpc/serve_handle.h"
#include "zura/rpc/stream_response_publisher.h"

namespace zav::zura::rpc_streams {

// A served streaming service's call state machine, as its worker drives
// it: one frame at a time, under the worker's lock, never waiting.
using StreamFoldApply = std::function<void(const RpcInboundEvent&)>;

struct StreamServeSpec {
  std::string service;
  StreamResponsePublisher::Mode publisher_mode = StreamResponsePublisher::Mode::Stream;
  // Client-streaming and duplex: a REQUEST asking for a request window
  // must come straight from its originator; the refused caller is answered
  // status 6 (with the stream end marker when `refusal_end_header`).
  bool refuse_relayed_windows = false;
  bool refusal_end_header = false;
  // Builds the state machine on the service's publisher and metrics; the
  // grant emitter's origin is `own_origin`. Called once, inside the serve.
  std::function<StreamFoldApply(std::shared_ptr<RpcResponsePublisher> publisher,
                                std::shared_ptr<ServiceMetricsAtomic> metrics, uint64_t own_origin)>
      build_fold;
};

// Validates the name, installs the channel defaults, registers the inbound
// callback, records the public service, indexes the node and spawns the
// worker on the node's runtime. Must run inside a runtime.
[[nodiscard]] base::Result<ServeHandle, ServeError> serve_stream_service(const std::shared_ptr<ZuraNode>& node,
                                                                         StreamServeSpec spec);

// The serve sequence of the two modes whose callers stream requests under
// a window: a `Fold` (the mode's call state machine) per service, given
// request-window grants from the service's own origin; relayed windowed
// requests are refused, with the end-of-stream header when `end_header`.
template <class Fold, class Handler>
[[nodiscard]] base::Result<ServeHandle, ServeError> serve_windowed_stream_service(
    const std::shared_ptr<ZuraNode>& node, std::string service, std::shared_ptr<Handler> handler,
    StreamResponsePublisher::Mode mode, bool end_header) {
  StreamServeSpec spec;
  spec.service = service;
  spec.publisher_mode = mode;
  spec.refuse_relayed_windows = true;
  spec.refusal_end_header = end_header;
  auto port = node->rpc_port();
  const rt::Executor executor = node->executor();
  spec.build_fold = [handler = std::move(handler), executor, port, service](
                        std::shared_ptr<RpcResponsePublisher> publisher, std::shared_ptr<ServiceMetricsAtomic> metrics,
                        uint64_t own_origin) -> StreamFoldApply {
    auto fold = std::make_shared<Fold>(handler, std::move(publisher), executor);
    fold->with_grant_emitter(build_request_grant_emitter(port, service, own_origin, executor));
    fold->set_metrics(std::move(metrics));
    return [fold](const RpcInboundEvent& event) { fold->apply_inbound(event); };
  };
  return serve_stream_service(node, std::move(spec));
}

}  // namespace zav::zura::rpc_streams
