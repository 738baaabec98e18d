// The serve sequence and request worker the streaming servers share, and
// the server-streaming server itself.
#include "zura/node/rpc_stream_serve.h"

#include <algorithm>
#include <mutex>

#include "rt/mpsc.h"
#include "rt/task.h"
#include "zura/channel/channel_id.h"
#include "zura/fold/capability_fold.h"
#include "zura/node/rpc_stream_channels.h"
#include "zura/node/folds.h"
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

inline constexpr size_t kInboundQueueCapacity = 1024;

// What a service's request worker holds; the node only through its port.
struct StreamWorker {
  std::string service;
  std::string tag;  // "zrpc:" + service, formed once
  std::shared_ptr<RpcNodePort> port;
  std::weak_ptr<ZuraNode> node;  // for the capability index of the gate
  std::shared_ptr<ReplyDestinationCache> destinations;
  std::shared_ptr<ServiceMetricsAtomic> metrics;
  std::shared_ptr<RpcResponsePublisher> publisher;
  rt::Executor executor;
  bool refuse_relayed_windows = false;
  bool refusal_end_header = false;
  std::mutex fold_mu;
  StreamFoldApply apply;  // under fold_mu
};

// The callee-side capability gate: whether this node's own capability
// entries admit `sender` for the service's tag. An entry restricted by
// subnets or groups admits no sender here.
bool capability_gate_admits(const ZuraNode& node, std::string_view tag, uint64_t sender) {
  const auto& fold = *node.folds->capability_fold;
  auto read = fold.read_state();
  const auto& s = read.state();
  auto mine = s.by_publisher.find(node.node_id);
  if (mine == s.by_publisher.end()) return false;
  bool tag_found = false;
  bool restricted = false;
  bool listed = false;
  bool any_allowed = false;
  for (const auto& key : mine->second) {
    auto e = s.entries.find(key);
    if (e == s.entries.end()) continue;
    const auto& p = e->second.payload;
    if (std::find(p.tags.begin(), p.tags.end(), tag) != p.tags.end()) tag_found = true;
    if (!p.allowed_subnets.empty() || !p.allowed_groups.empty()) restricted = true;
    if (!p.allowed_nodes.empty()) any_allowed = true;
    if (std::find(p.allowed_nodes.begin(), p.allowed_nodes.end(), sender) != p.allowed_nodes.end()) listed = true;
  }
  return tag_found && ((!any_allowed && !restricted) || listed);
}

enum class Screen : uint8_t { Pass, Drop, Deny };

// The public path's screening of one frame: origin check, capability gate
// (for frames delivered by a peer), reply-destination caching, and the
// removal of an admission header a public service has no use for.
Screen screen(StreamWorker& w, RpcInboundEvent& event, RpcFrameHeader& header) {
  auto checked = bridge_origin_check(event, w.service, w.metrics.get());
  if (!checked) return Screen::Drop;
  header = *checked;
  if (event.sender_node_id != 0) {
    auto node = w.node.lock();
    if (!node || !capability_gate_admits(*node, w.tag, event.sender_node_id)) return Screen::Deny;
  }
  cache_authenticated_response_destination(*w.port, *w.destinations, event);
  event.frame = strip_admission_header_from_frame(event.frame);
  return Screen::Pass;
}

rt::Task<void> run_stream_worker(std::shared_ptr<StreamWorker> w, rt::mpsc::Receiver<RpcInboundEvent> inbound) {
  RelayedRefusalReply reply{w->publisher, w->executor, w->refusal_end_header};
  for (;;) {
    auto event = co_await inbound.recv();
    if (!event) break;
    RpcFrameHeader header{};
    switch (screen(*w, *event, header)) {
      case Screen::Drop:
        continue;
      case Screen::Deny:
        w->metrics->capability_denied_total.fetch_add(1, std::memory_order_relaxed);
        co_await emit_capability_denial(w->port, w->service, header.origin, header.call_id, event->sender_node_id);
        continue;
      case Screen::Pass:
        break;
    }
    // A refused flow-controlled caller is answered instead of being left
    // to wait for a call that never started.
    if (w->refuse_relayed_windows &&
        reject_relayed_flow_controlled_request(*w->port, w->metrics.get(), *event, &reply))
      continue;
    std::lock_guard lock(w->fold_mu);
    w->apply(*event);
  }
}

}  // namespace

base::Result<ServeHandle, ServeError> serve_stream_service(const std::shared_ptr<ZuraNode>& node,
                                                           StreamServeSpec spec) {
  // Also refuses a name whose reply channels could not be formed: such a
  // service could never answer.
  auto named = check_serve_name(spec.service);
  if (!named) return base::fail(std::move(named.error()));
  auto request_channel = ChannelName::create(request_channel_name(spec.service));
  if (!request_channel) return base::fail(ServeError::invalid_name(request_channel.error().to_string()));
  const uint64_t channel_hash = ChannelId(std::move(*request_channel)).hash();

  if (auto refused = install_channel_defaults(*node, spec.service)) return base::fail(ServeError::invalid_name(*refused));

  auto [inbound_tx, inbound_rx] = rt::mpsc::bounded<RpcInboundEvent>(kInboundQueueCapacity);
  auto port = node->rpc_port();
  auto destinations = std::make_shared<ReplyDestinationCache>();
  const uint64_t own_origin = node->identity_origin_hash();
  auto publisher = std::make_shared<StreamResponsePublisher>(port, spec.service, destinations, spec.publisher_mode,
                                                             node->executor());
  auto metrics = node->rpc->rpc_metrics->for_service(spec.service);

  auto worker = std::make_shared<StreamWorker>();
  worker->service = spec.service;
  worker->tag = rpc_capability_tag(spec.service);
  worker->port = port;
  worker->node = node;
  worker->destinations = std::move(destinations);
  worker->metrics = metrics;
  worker->publisher = publisher;
  worker->executor = node->executor();
  worker->refuse_relayed_windows = spec.refuse_relayed_windows;
  worker->refusal_end_header = spec.refusal_end_header;
  worker->apply = spec.build_fold(publisher, metrics, own_origin);

  // The receive path never waits on a service: a full queue drops.
  auto callback = std::make_shared<const RpcInboundHandler>(
      [tx = std::move(inbound_tx)](const RpcInboundEvent& event) { (void)tx.try_send(event); });
  auto registration = node->register_rpc_inbound(channel_hash, std::move(callback));
  if (!registration) return base::fail(ServeError::already_serving(spec.service));

  node->rpc->local_services->insert(spec.service, *registration, LocalServiceScope::Public);
  node->index_self_with_local_services();
  rt::spawn(node->executor(), run_stream_worker(std::move(worker), std::move(inbound_rx))).detach();
  return ServeHandle(std::move(spec.service), std::move(port), channel_hash, RpcRegistration{*registration});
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
