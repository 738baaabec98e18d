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

}  // namespace zav::zura::rpc_streams
