// The serve sequence and request worker the streaming servers share, and
// the server-streaming server itself.
#include "zura/node/rpc_stream_serve.h"

#include <algorithm>
#include <mutex>

#include "rt/mpsc.h"
#include "rt/task.h"
#include "zura/node/rpc_serve.h"
#include "zura/node/rpc_node.h"
#include "zura/node/rpc_tables.h"
#include "zura/rpc/preflight.h"
#include "zura/rpc/request_grants.h"
#include "zura/rpc/response_routing.h"
#include "zura/rpc/rpc_metrics.h"
#include "zura/rpc/streaming_server.h"

namespace zav::zura {

namespace rpc_streams {

namespace {

// What a service's request worker holds; the node weakly (for the
// capability gate), so a served service never keeps a released node alive.
struct StreamWorker {
  std::string service;
  std::string tag;  // "zrpc:" + service, formed once
  std::weak_ptr<ZuraNode> node;
  std::shared_ptr<RpcNodePort> port;
  std::shared_ptr<ReplyDestinationCache> destinations;
  std::shared_ptr<ServiceMetricsAtomic> metrics;
  std::shared_ptr<RpcResponsePublisher> publisher;
  rt::Executor executor;
  bool refuse_relayed_windows = false;
  bool refusal_end_header = false;
  std::mutex fold_mu;
  StreamFoldApply apply;  // under fold_mu
};

rt::Task<void> run_stream_worker(std::shared_ptr<StreamWorker> w, rt::mpsc::Receiver<RpcInboundEvent> inbound) {
  RelayedRefusalReply reply{w->publisher, w->executor, w->refusal_end_header};
  for (;;) {
    auto event = co_await inbound.recv();
    if (!event) break;
    auto node = w->node.lock();
    if (!node) break;
    auto pre = bridge_preflight(*node, *w->port, *w->destinations, *event, w->service, w->tag, w->metrics.get());
    node.reset();
    if (pre.kind == PreflightOutcome::Kind::Drop) continue;
    if (pre.kind == PreflightOutcome::Kind::Deny) {
      w->metrics->capability_denied_total.fetch_add(1, std::memory_order_relaxed);
      co_await emit_capability_denial(w->port, w->service, pre.caller_origin, pre.call_id, pre.sender_node_id);
      continue;
    }
    // A refused flow-controlled caller is answered instead of being left
    // to wait for a call that never started.
    if (w->refuse_relayed_windows &&
        reject_relayed_flow_controlled_request(*w->port, w->metrics.get(), pre.event, &reply))
      continue;
    std::lock_guard lock(w->fold_mu);
    w->apply(pre.event);
  }
}

}  // namespace

base::Result<ServeHandle, ServeError> serve_stream_service(const std::shared_ptr<ZuraNode>& node,
                                                           StreamServeSpec spec) {
  auto opened = open_rpc_service(node, spec.service, LocalServiceScope::Public);
  if (!opened) return base::fail(std::move(opened.error()));
  RpcServiceOpening& opening = *opened;

  auto destinations = std::make_shared<ReplyDestinationCache>();
  auto publisher = std::make_shared<StreamResponsePublisher>(opening.port, spec.service, destinations,
                                                             spec.publisher_mode, node->executor());
  auto worker = std::make_shared<StreamWorker>();
  worker->service = spec.service;
  worker->tag = rpc_capability_tag(spec.service);
  worker->node = node;
  worker->port = opening.port;
  worker->destinations = std::move(destinations);
  worker->metrics = opening.metrics;
  worker->publisher = publisher;
  worker->executor = node->executor();
  worker->refuse_relayed_windows = spec.refuse_relayed_windows;
  worker->refusal_end_header = spec.refusal_end_header;
  worker->apply = spec.build_fold(publisher, opening.metrics, node->identity_origin_hash());

  rt::spawn(node->executor(), run_stream_worker(std::move(worker), std::move(*opening.inbound))).detach();
  return opening.handle();
}

}  // namespace rpc_streams

base::Result<ServeHandle, ServeError> ZuraNode::serve_rpc_streaming(const std::shared_ptr<ZuraNode>& node,
                                                                    std::string service,
                                                                    std::shared_ptr<RpcStreamingHandler> handler) {
  rpc_streams::StreamServeSpec spec;
  spec.service = std::move(service);
  spec.publisher_mode = StreamResponsePublisher::Mode::Stream;
  const rt::Executor executor = node->executor();
  spec.build_fold = [handler = std::move(handler), executor](std::shared_ptr<RpcResponsePublisher> publisher,
                                                             std::shared_ptr<ServiceMetricsAtomic> metrics,
                                                             uint64_t) -> rpc_streams::StreamFoldApply {
    auto fold = std::make_shared<RpcServerStreamingFold>(handler, std::move(publisher), executor);
    fold->set_metrics(std::move(metrics));
    return [fold](const RpcInboundEvent& event) { fold->apply_inbound(event); };
  };
  return rpc_streams::serve_stream_service(node, std::move(spec));
}

}  // namespace zav::zura
