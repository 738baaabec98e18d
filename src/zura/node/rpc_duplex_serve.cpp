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
  return rpc_streams::serve_windowed_stream_service<RpcDuplexFold>(
      node, std::move(service), std::move(handler), StreamResponsePublisher::Mode::Stream, true);
}

}  // namespace zav::zura
