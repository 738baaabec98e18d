// The duplex call: an upload and a response stream at once, as two halves
// sharing one call. Nothing is published here; the first send (or the end
// of the upload) does.
#include "rt/mpsc.h"
#include "zura/node/rpc_stream_call.h"
#include "zura/node/rpc_tables.h"
#include "zura/rpc/client_pending.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {

rt::Task<base::Result<DuplexCallRaw, RpcError>> ZuraNode::call_duplex(std::shared_ptr<ZuraNode> node,
                                                                      uint64_t target, std::string service,
                                                                      CallOptions opts) {
  using namespace rpc_streams;
  auto checked = check_stream_options(opts, true, true);
  if (!checked) co_return base::fail(std::move(checked.error()));
  auto opened = co_await open_call(node, target, service);
  if (!opened) co_return base::fail(std::move(opened.error()));

  // The response direction is not paced by credits: a reader that falls
  // behind ends its stream instead of growing it.
  auto budget = std::make_shared<StreamQueueBudget>();
  auto [items_tx, items_rx] = rt::mpsc::unbounded<StreamItem>();
  auto [credits_tx, credits_rx] = rt::mpsc::unbounded<uint32_t>();
  const PendingTicket ticket = node->rpc->rpc_pending->register_entry(
      opened->call_id, target, pending::Duplex{std::move(items_tx), std::move(credits_tx), budget});
  RpcHeaders headers = request_headers(opts, opts.request_window_initial, opts.stream_window_initial);
  const uint16_t flags = request_flags(opts, FLAG_RPC_CLIENT_STREAMING_REQUEST | FLAG_RPC_STREAMING_RESPONSE);
  auto setup = prepare_upload_call(node, *opened, target, std::move(service), opts, ticket, std::move(credits_rx),
                                   std::move(headers), flags);
  setup.response_budget = std::move(budget);
  co_return DuplexCallRaw(std::move(setup), std::move(items_rx));
}

}  // namespace zav::zura
