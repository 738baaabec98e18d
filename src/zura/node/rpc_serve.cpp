// Serving RPC services on the node: the shared opening and public
// preflight, and the unary server with its request worker and response
// pump.
#include "zura/node/rpc_serve.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "rt/task.h"
#include "zura/channel/channel_config_registry.h"
#include "zura/channel/channel_id.h"
#include "zura/fold/capability_bridge.h"
#include "zura/fold/capability_fold.h"
#include "zura/node/channels.h"
#include "zura/node/folds.h"
#include "zura/node/org.h"
#include "zura/node/zura_node.h"
#include "zura/rpc/preflight.h"
#include "zura/rpc/request_digest.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_metrics.h"
#include "zura/rpc/rpc_wire.h"
#include "zura/rpc/server_fold.h"

namespace zav::zura {

void RpcServiceOpening::abandon() {
  if (!port) return;
  port->unregister_rpc_inbound(channel_hash, registration);
  port->remove_local_service(service, registration);
  port.reset();
}

ServeHandle RpcServiceOpening::handle() const { return ServeHandle(service, port, channel_hash, registration); }

base::Result<RpcServiceOpening, ServeError> open_rpc_service(const std::shared_ptr<ZuraNode>& node,
                                                             std::string service, LocalServiceScope scope,
                                                             std::shared_ptr<const RpcInboundHandler> handler) {
  // Both channel names are checked, so a service whose answers could never
  // be addressed is refused here rather than served and silent.
  if (auto ok = check_serve_name(service); !ok) return base::fail(std::move(ok.error()));
  const uint64_t hash = ChannelId(*ChannelName::create(request_channel_name(service))).hash();
  if (auto configs = node->channels->channel_configs.load()) {
    // The registry's table is shared with readers; installing the defaults
    // adds entries under its own write lock.
    auto installed = const_cast<ChannelConfigRegistry&>(*configs).install_rpc_service_defaults(service);
    if (!installed) return base::fail(ServeError::invalid_name(installed.error().service));
  }
  std::optional<rt::mpsc::Receiver<RpcInboundEvent>> inbound;
  if (!handler) {
    auto [tx, rx] = rt::mpsc::bounded<RpcInboundEvent>(kRpcInboundQueueCapacity);
    auto sender = std::make_shared<rt::mpsc::Sender<RpcInboundEvent>>(std::move(tx));
    // The receive path must never wait on a service: a full queue drops.
    handler = std::make_shared<const RpcInboundHandler>(
        [sender](const RpcInboundEvent& event) { (void)sender->try_send(event); });
    inbound.emplace(std::move(rx));
  }
  auto id = node->register_rpc_inbound(hash, std::move(handler));
  if (!id) return base::fail(ServeError::already_serving(service));

  RpcServiceOpening opening;
  opening.channel_hash = hash;
  opening.registration = RpcRegistration{*id};
  opening.inbound = std::move(inbound);
  opening.metrics = node->rpc->rpc_metrics->for_service(service);
  opening.port = node->rpc_port();
  node->rpc->local_services->insert(service, *id, scope);
  opening.service = std::move(service);
  node->index_self_with_local_services();
  return opening;
}

bool callee_capability_gate(const ZuraNode& node, std::string_view tag, uint64_t sender) {
  auto r = node.folds->capability_fold->read_state();
  auto it = r->by_publisher.find(node.node_id);
  if (it == r->by_publisher.end()) return false;
  bool tag_found = false, restricted = false, named = false, any_allowed = false;
  for (const auto& k : it->second) {
    auto e = r->entries.find(k);
    if (e == r->entries.end()) continue;
    const auto& p = e->second.payload;
    if (std::find(p.tags.begin(), p.tags.end(), tag) != p.tags.end()) tag_found = true;
    if (!p.allowed_subnets.empty() || !p.allowed_groups.empty()) restricted = true;
    if (!p.allowed_nodes.empty()) any_allowed = true;
    if (std::find(p.allowed_nodes.begin(), p.allowed_nodes.end(), sender) != p.allowed_nodes.end()) named = true;
  }
  return tag_found && ((!any_allowed && !restricted) || named);
}

PreflightOutcome bridge_preflight(const ZuraNode& node, const RpcNodePort& port, ReplyDestinationCache& destinations,
                                  const RpcInboundEvent& event, std::string_view service, std::string_view tag,
                                  ServiceMetricsAtomic* metrics) {
  PreflightOutcome out;
  auto header = bridge_origin_check(event, service, metrics);
  if (!header) return out;
  if (event.sender_node_id != 0 && !callee_capability_gate(node, tag, event.sender_node_id)) {
    out.kind = PreflightOutcome::Kind::Deny;
    out.caller_origin = event.sender_origin;
    out.call_id = header->call_id;
    out.sender_node_id = event.sender_node_id;
    return out;
  }
  cache_authenticated_response_destination(port, destinations, event);
  out.kind = PreflightOutcome::Kind::Proceed;
  out.event = event;
  if (header->kind == RPC_KIND_REQUEST) out.event.frame = strip_admission_header_from_frame(event.frame);
  return out;
}

namespace {

// Everything one unary service needs to take its frames. Its frames are
// applied on the thread that received them, one at a time under the
// service's inbound lock; the node is held weakly so a served service
// never keeps a released node alive.
struct UnaryWorker {
  explicit UnaryWorker(ResponseJobSender d) : denials(std::move(d)) {}
  std::weak_ptr<ZuraNode> node;
  std::shared_ptr<RpcNodePort> port;
  std::string service;
  std::string tag;
  std::shared_ptr<const RegisteredRpcService> record;
  std::shared_ptr<ReplyDestinationCache> destinations;
  std::shared_ptr<ServiceMetricsAtomic> metrics;
  std::shared_ptr<RpcServerFold> fold;
  ResponseJobSender denials;
  std::shared_ptr<OrgAdmissionAuthority> authority;
};

// The inbound side of one unary service. Frames that arrive before the
// service is set up wait in `early` (at most the old queue's 1024) and are
// applied, in order, as it is installed.
struct UnaryInbound {
  std::mutex mu;
  std::shared_ptr<UnaryWorker> worker;  // under mu
  std::vector<RpcInboundEvent> early;   // under mu
};

void deny(UnaryWorker& w, const RpcFrameHeader& h, uint64_t sender, CoarseAdmissionReason reason) {
  (void)emit_admission_denial(*w.port, w.denials, w.service, h.origin, h.call_id, sender, reason);
}

void admit_and_dispatch_protected(UnaryWorker& w, const ZuraNode& node, const RpcInboundEvent& event) {
  auto h = bridge_origin_check(event, w.service, w.metrics.get());
  if (!h) return;
  const uint64_t sender = event.sender_node_id;
  if (h->kind != RPC_KIND_REQUEST) {
    w.fold->apply_frame(sender, event, std::nullopt);
    return;
  }
  auto caller = node.resolve_direct_caller(sender, h->origin);
  if (!caller) return deny(w, *h, sender, CoarseAdmissionReason::Denied);
  if (!has_local_capability(*node.folds->capability_fold, node.node_id, w.tag)) {
    return deny(w, *h, sender, CoarseAdmissionReason::Denied);
  }
  if (event.frame.size() < kRpcPrefixSize) return;
  auto request = RpcRequestPayload::decode(event.frame.slice(kRpcPrefixSize));
  if (!request) return deny(w, *h, sender, CoarseAdmissionReason::Denied);
  auto digest = org_request_digest(*request);
  if (!digest) return deny(w, *h, sender, CoarseAdmissionReason::Denied);

  ProtectedAdmission a;
  a.service = w.record.get();
  a.sender_node_id = sender;
  a.call_id = h->call_id;
  a.direct_caller = *caller;
  a.provider = node.keypair->entity_id();
  a.capability = org::CapabilityAuthorityId::for_tag(w.tag);
  a.request_digest = *digest;
  a.unary = (request->flags & (FLAG_RPC_STREAMING_RESPONSE | FLAG_RPC_CLIENT_STREAMING_REQUEST)) == 0;
  for (const auto& hd : request->headers) {
    if (hd.name == kOrgAdmissionHeader) a.proofs.push_back(hd.value);
  }
  // The precise clock: a proof may be signed up to 30 s ahead of the
  // caller's own reading, so a stale coarse stamp would refuse it.
  a.wall_ns = base::wall_now_ns();
  a.mono = base::mono_now();
  auto admitted = w.authority->admit(a);
  if (!admitted) {
    if (admitted.error().limited) w.metrics->capability_denied_total.fetch_add(1, std::memory_order_relaxed);
    const CoarseAdmissionReason reason =
        admitted.error().limited ? CoarseAdmissionReason::Unavailable : coarse_reason(admitted.error().kind);
    return deny(w, *h, sender, reason);
  }
  cache_authenticated_response_destination(*w.port, *w.destinations, event);
  w.fold->apply_frame(sender, event, *admitted);
}

// One frame of the service, in arrival order, with its inbound lock held.
// Never waits: a handler that completes without suspending has answered
// when this returns; the rest run on as their own tasks.
void apply_unary_frame(UnaryWorker& w, const RpcInboundEvent& event) {
  auto node = w.node.lock();
  if (!node) return;
  if (w.record->is_protected()) {
    admit_and_dispatch_protected(w, *node, event);
    return;
  }
  auto pre = bridge_preflight(*node, *w.port, *w.destinations, event, w.service, w.tag, w.metrics.get());
  switch (pre.kind) {
    case PreflightOutcome::Kind::Drop: break;
    case PreflightOutcome::Kind::Proceed: w.fold->apply_frame(pre.event.sender_node_id, pre.event, std::nullopt); break;
    case PreflightOutcome::Kind::Deny:
      w.metrics->capability_denied_total.fetch_add(1, std::memory_order_relaxed);
      rt::spawn(node->executor(),
                emit_capability_denial(w.port, w.service, pre.caller_origin, pre.call_id, pre.sender_node_id))
          .detach();
      break;
  }
}

std::shared_ptr<const RpcInboundHandler> unary_inbound_handler(std::shared_ptr<UnaryInbound> in) {
  return std::make_shared<const RpcInboundHandler>([in = std::move(in)](const RpcInboundEvent& event) {
    std::lock_guard lk(in->mu);
    if (!in->worker) {
      if (in->early.size() < kRpcInboundQueueCapacity) in->early.push_back(event);
      return;
    }
    apply_unary_frame(*in->worker, event);
  });
}

void install_unary_worker(UnaryInbound& in, std::shared_ptr<UnaryWorker> w) {
  std::lock_guard lk(in.mu);
  for (const auto& e : in.early) apply_unary_frame(*w, e);
  in.early.clear();
  in.early.shrink_to_fit();
  in.worker = std::move(w);
}

rt::Task<void> response_pump(std::shared_ptr<RpcNodePort> port, ResponseJobReceiver jobs, bool direct_only,
                             std::shared_ptr<std::atomic<uint64_t>> undelivered) {
  co_await run_response_pump(std::move(port), std::move(jobs), direct_only, std::move(undelivered));
}

base::Result<RegisteredRpcService, ServeError> registration_record(const AdmissionForm& form, RpcRegistration reg,
                                                                   const std::string& service) {
  using K = AdmissionForm::Kind;
  const ProviderPolicy predicate = form.predicate ? form.predicate : ProviderPolicy([](const OrgCallProof&) {
    return true;
  });
  switch (form.kind) {
    case K::Public: return RegisteredRpcService::public_service(reg, service);
    case K::Protected: {
      auto r = RegisteredRpcService::protected_service(reg, service, form.mode, predicate);
      if (!r) return base::fail(ServeError::invalid_protected_registration(r.error()));
      return std::move(*r);
    }
    case K::SubnetExported: {
      if (!form.export_binding) {
        return base::fail(ServeError{ServeErrorKind::InvalidProtectedRegistration, "subnet export binding missing"});
      }
      auto r = RegisteredRpcService::subnet_exported(reg, service, form.mode, *form.export_binding, predicate);
      if (!r) return base::fail(ServeError::invalid_protected_registration(r.error()));
      return std::move(*r);
    }
    case K::OwnerScoped:
    case K::Granted: {
      RegisteredRpcService rec = RegisteredRpcService::public_service(reg, service);
      rec.provider_policy = std::make_shared<const ProviderPolicy>(predicate);
      rec.admission_mode = form.kind == K::OwnerScoped ? AdmissionMode::SameOrg : AdmissionMode::Granted;
      rec.organisation_access = static_cast<uint8_t>(rec.admission_mode);
      return rec;
    }
  }
  return RegisteredRpcService::public_service(reg, service);
}

}  // namespace

base::Result<ServeHandle, ServeError> ZuraNode::serve_rpc_unary_impl(const std::shared_ptr<ZuraNode>& node,
                                                                     std::string service,
                                                                     std::shared_ptr<RpcHandler> handler,
                                                                     AdmissionForm form) {
  auto inbound = std::make_shared<UnaryInbound>();
  auto opened = open_rpc_service(node, service, scope_of(form), unary_inbound_handler(inbound));
  if (!opened) return base::fail(std::move(opened.error()));
  RpcServiceOpening opening = std::move(*opened);

  auto record = registration_record(form, opening.registration, opening.service);
  if (!record) {
    opening.abandon();
    return base::fail(std::move(record.error()));
  }
  const bool restricted = form.kind != AdmissionForm::Kind::Public;

  auto destinations = std::make_shared<ReplyDestinationCache>();
  auto channels = std::make_shared<ReplyChannelCache>();
  auto [jobs_tx, jobs_rx] = make_response_job_queue();
  auto publisher =
      std::make_shared<UnaryResponsePublisher>(opening.port, opening.service, destinations, channels, jobs_tx);
  auto undelivered = publisher->dropped_counter();
  auto fold = std::make_shared<RpcServerFold>(std::move(handler), publisher, node->executor());
  fold->set_metrics(opening.metrics);

  auto w = std::make_shared<UnaryWorker>(std::move(jobs_tx));
  w->node = node;
  w->port = opening.port;
  w->service = opening.service;
  w->tag = rpc_capability_tag(opening.service);
  w->record = std::make_shared<const RegisteredRpcService>(std::move(*record));
  w->destinations = destinations;
  w->metrics = opening.metrics;
  w->fold = std::move(fold);
  w->authority = std::make_shared<InstalledAuthorityAdmission>(
      [org = std::weak_ptr<NodeOrg>(node->org)]() -> std::shared_ptr<const NodeAuthority> {
        auto o = org.lock();
        return o ? o->node_authority.load() : nullptr;
      },
      node->org->admission_replay, node->org->admission_failures, node->org->admission_counts);
  install_unary_worker(*inbound, std::move(w));

  // Not tracked: the pump ends once its queue closes (the service and its
  // calls in flight are gone) and drains, so calls in flight when the
  // handle goes still answer.
  rt::spawn(node->executor(), response_pump(opening.port, std::move(jobs_rx), restricted, std::move(undelivered)))
      .detach();
  return opening.handle();
}

}  // namespace zav::zura
