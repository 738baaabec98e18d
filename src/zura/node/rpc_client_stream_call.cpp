// The client-streaming call: the caller's upload of many chunks and its
// one response. Nothing is published here; the first send does.
#include "rt/mpsc.h"
#include "rt/oneshot.h"
#include "zura/node/rpc_stream_call.h"
#include "zura/node/rpc_tables.h"
#include "zura/rpc/client_pending.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {

rt::Task<base::Result<ClientStreamCallRaw, RpcError>> ZuraNode::call_client_stream(std::shared_ptr<ZuraNode> node,
                                                                                   uint64_t target,
                                                                                   std::string service,
                                                                                   CallOptions opts) {
  using namespace rpc_streams;
  auto checked = check_stream_options(opts, true, false);
  if (!checked) co_return base::fail(std::move(checked.error()));
  auto opened = co_await open_call(node, target, service);
  if (!opened) co_return base::fail(std::move(opened.error()));

  auto [response_tx, response_rx] = rt::oneshot<RpcResponsePayload>();
  auto [credits_tx, credits_rx] = rt::mpsc::unbounded<uint32_t>();
  const PendingTicket ticket = node->rpc->rpc_pending->register_entry(
      opened->call_id, target, pending::ClientStream{std::move(response_tx), std::move(credits_tx)});
  RpcHeaders headers = request_headers(opts, opts.request_window_initial, std::nullopt);
  const uint16_t flags = request_flags(opts, FLAG_RPC_CLIENT_STREAMING_REQUEST);
  auto setup = prepare_upload_call(node, *opened, target, std::move(service), opts, ticket, std::move(credits_rx),
                                   std::move(headers), flags);
  co_return ClientStreamCallRaw(std::move(setup), std::move(response_rx));
}

}  // namespace zav::zura
