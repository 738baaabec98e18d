// The client-streaming server: the shared streaming serve sequence with
// the client-streaming call state machine, request-window grants and the
// refusal of relayed flow-controlled requests.
//
// A chunk lost to a call's full request queue fails the call; one dropped
// earlier, at the service's full inbound queue, leaves no trace (chunks
// carry no sequence numbers). A request window bounds what each call has
// in flight, which keeps such losses away from all but a flooded service.
#include "zura/node/rpc_stream_serve.h"
#include "zura/node/rpc_node.h"
#include "zura/rpc/client_stream_server.h"
#include "zura/rpc/request_grants.h"

namespace zav::zura {

base::Result<ServeHandle, ServeError> ZuraNode::serve_rpc_client_stream(
    const std::shared_ptr<ZuraNode>& node, std::string service, std::shared_ptr<RpcClientStreamingHandler> handler) {
  return rpc_streams::serve_windowed_stream_service<RpcStreamingRequestFold>(
      node, std::move(service), std::move(handler), StreamResponsePublisher::Mode::ClientStream, false);
}

}  // namespace zav::zura
