// The duplex server: the shared streaming serve sequence with the duplex
// call state machine, request-window grants and the refusal of relayed
// flow-controlled requests.
#include "zura/node/rpc_stream_serve.h"
#include "zura/node/rpc_node.h"
#include "zura/rpc/duplex_server.h"
#include "zura/rpc/request_grants.h"

namespace zav::zura {

base::Result<ServeHandle, ServeError> ZuraNode::serve_rpc_duplex(const std::shared_ptr<ZuraNode>& node,
                                                                 std::string service,
                                                                 std::shared_ptr<RpcDuplexHandler> handler) {
  rpc_streams::StreamServeSpec spec;
  spec.service = service;
  spec.publisher_mode = StreamResponsePublisher::Mode::Stream;
  spec.refuse_relayed_windows = true;
  spec.refusal_end_header = true;
  auto port = node->rpc_port();
  const rt::Executor executor = node->executor();
  spec.build_fold = [handler = std::move(handler), executor, port, service](
                        std::shared_ptr<RpcResponsePublisher> publisher, std::shared_ptr<ServiceMetricsAtomic> metrics,
                        uint64_t own_origin) -> rpc_streams::StreamFoldApply {
    auto fold = std::make_shared<RpcDuplexFold>(handler, std::move(publisher), executor);
    fold->with_grant_emitter(build_request_grant_emitter(port, service, own_origin, executor));
    fold->set_metrics(std::move(metrics));
    return [fold](const RpcInboundEvent& event) { fold->apply_inbound(event); };
  };
  return rpc_streams::serve_stream_service(node, std::move(spec));
}

}  // namespace zav::zura
