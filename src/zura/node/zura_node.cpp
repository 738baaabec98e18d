// Construction, start, shutdown, release and the event-bus role of a node.
#include "zura/node/zura_node.h"

#include <utility>
#include <vector>

#include "rt/asio.h"
#include "rt/notify.h"
#include "rt/semaphore.h"
#include "zura/capability/proximity.h"
#include "zura/channel/auth_guard.h"
#include "zura/channel/subscriber_roster.h"
#include "zura/fold/withdrawal_gate.h"
#include "zura/node/announcements.h"
#include "zura/node/channels.h"
#include "zura/node/detail/loops.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/extension_slots.h"
#include "zura/node/folds.h"
#include "zura/node/lifecycle.h"
#include "zura/node/org.h"
#include "zura/node/routing.h"
#include "zura/node/rpc_tables.h"
#include "zura/node/sensing.h"
#include "zura/node/sessions.h"
#include "zura/node/streams.h"
#include "zura/node/subnets.h"
#include "zura/node/traversal.h"
#include "zura/rpc/client_pending.h"
#include "zura/rpc/rpc_metrics.h"
#include "zura/rpc/rpc_observer.h"
#include "zura/transport/cancel_registry.h"
#include "zura/node/housekeeping.h"
#include "zura/transport/failure_detector.h"
#include "zura/transport/reroute.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"
#include "zura/transport/scheduler.h"
#include "zura/transport/session.h"
#include "zura/transport/traversal_stats.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {

namespace {

constexpr base::Duration kSeenAnnouncementMaxAge = base::Duration::from_secs(600);
constexpr base::Duration kFailureDetectorSecondary = base::Duration::from_secs(60);

using bus::AdapterError;

ProximityNodeId proximity_id_of(uint64_t node_id) {
  ProximityNodeId id{};
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(node_id >> (8 * i));
  return id;
}

}  // namespace

struct ZuraNode::Parts {
  ZuraNodeConfig config;
  std::shared_ptr<const EntityKeypair> keypair;
  StaticKeypair noise_static;
  std::array<uint8_t, 32> sensing_fleet_root{};
  std::shared_ptr<ZavSocket> socket;
  std::shared_ptr<NodeSessions> sessions;
  std::shared_ptr<NodeRouting> routing;
  std::shared_ptr<NodeChannels> channels;
  std::shared_ptr<NodeStreams> streams;
  std::shared_ptr<NodeRpc> rpc;
  std::shared_ptr<NodeFolds> folds;
  std::shared_ptr<NodeAnnouncements> announcements;
  std::shared_ptr<NodeOrg> org;
  std::shared_ptr<NodeSensing> sensing;
  std::shared_ptr<NodeTraversal> traversal;
  std::shared_ptr<NodeSubnets> subnets;
  std::shared_ptr<const rt::Executor> executor;
};

ZuraNode::ZuraNode(Private, Parts p)
    : config(std::move(p.config)),
      keypair(std::move(p.keypair)),
      node_id(keypair->node_id()),
      noise_static(std::move(p.noise_static)),
      sensing_fleet_root(p.sensing_fleet_root),
      socket(std::move(p.socket)),
      lifecycle(std::make_shared<NodeLifecycle>()),
      sessions(std::move(p.sessions)),
      routing(std::move(p.routing)),
      channels(std::move(p.channels)),
      streams(std::move(p.streams)),
      rpc(std::move(p.rpc)),
      folds(std::move(p.folds)),
      announcements(std::move(p.announcements)),
      org(std::move(p.org)),
      sensing(std::move(p.sensing)),
      traversal(std::move(p.traversal)),
      subnets(std::move(p.subnets)),
      slots(std::make_shared<NodeSlots>()),
      executor_(std::move(p.executor)) {}

rt::Task<base::Result<std::shared_ptr<ZuraNode>, AdapterError>> ZuraNode::create(ZuraNodeConfig config,
                                                                                 EntityKeypair keypair) {
  auto runtime = rt::Runtime::current();
  if (!runtime) co_return base::fail(AdapterError::fatal("node construction must run inside a runtime"));

  // Validity rules of the record, then the steps that can fail before any
  // socket is bound: exports and the authority directory.
  if (auto ok = config.validate(); !ok) co_return base::fail(AdapterError::fatal(ok.error().message));
  auto exports = NamedSubnetExports::try_new(config.subnet_exports);
  if (!exports) co_return base::fail(AdapterError::fatal(exports.error().to_string()));
  // Opening waits on the revocation store's file lock: on the blocking pool.
  std::shared_ptr<const NodeAuthority> opened_authority;
  if (config.node_authority_dir) {
    // Named before the wait: g++ 12 destroys a co_await operand's lambda
    // captures twice.
    auto open_job = [dir = *config.node_authority_dir, entity = keypair.entity_id()] {
      return NodeAuthority::open(dir, entity);
    };
    auto opening = rt::spawn_blocking(runtime, std::move(open_job));
    auto opened = co_await opening.join();
    if (!opened) co_return base::fail(AdapterError::fatal("node authority startup refusal: " + opened.error().message));
    if (!*opened) {
      co_return base::fail(AdapterError::fatal("node authority startup refusal: " + opened->error().message));
    }
    opened_authority = std::move(**opened);
  }

  Parts p;
  p.noise_static = StaticKeypair::generate();
  const uint64_t node_id = keypair.node_id();

  auto sock = co_await ZavSocket::with_config(config.bind_addr, config.recv_buffer_size, config.send_buffer_size);
  if (!sock) co_return base::fail(AdapterError::connection("bind failed: " + sock.error().message()));

  // Router, routing table and scheduler; routes older than 3 x the session
  // timeout are not returned.
  auto table = std::make_shared<RoutingTable>(node_id);
  table->set_max_route_age(config.route_staleness_limit().as_nanos_saturating());
  auto scheduler = std::make_shared<FairScheduler>(config.router_quantum, config.router_queue_capacity);
  auto routing = std::make_shared<NodeRouting>();
  // ---- streams ----
  // Scheduled packets leave from the node's own socket: peers check the
  // source address, and a loopback-bound socket cannot reach other hosts.
  routing->router = std::make_shared<ZavRouter>(*sock, table, std::move(scheduler));
  // ---- end streams ----

  auto sessions = std::make_shared<NodeSessions>();
  sessions->settings = SessionSettings{.packet_pool_size = config.packet_pool_size,
                                       .default_reliable = config.default_reliable,
                                       .session_timeout = config.session_timeout};
  routing->proximity = std::make_shared<ProximityGraph>(
      proximity_id_of(node_id), ProximityConfig{.max_nodes = 10'000, .max_seen = 40'000, .max_edges = 40'000,
                                                .hop_budget = 3});
  routing->reroute = std::make_shared<ReroutePolicy>(table, sessions->node_to_addr);
  {
    std::weak_ptr<const NodeSessions> weak_sessions = sessions;
    routing->reroute->with_peer_snapshot([weak_sessions](uint64_t id) -> std::optional<PeerLinkSnapshot> {
      auto s = weak_sessions.lock();
      if (!s) return std::nullopt;
      return s->peer_snapshot(id);
    });
  }

  auto channels = std::make_shared<NodeChannels>();
  channels->roster = std::make_shared<SubscriberRoster>();
  channels->auth_guard = std::make_shared<AuthGuard>();

  auto folds = NodeFolds::create(runtime);

  auto sensing = std::make_shared<NodeSensing>();
  p.sensing_fleet_root = config.interest_owner_root(keypair.entity_id().bytes());
  sensing->interest_table.emplace(p.sensing_fleet_root, config.sensing_interest_quota);
  if (config.has_origin_emitter()) {
    sensing->origin_emitter.emplace(node_id, *config.sensing_incarnation, config.origin_emitter_interval());
  }
  sensing->sensing_wakeup = std::make_shared<rt::Notify>();

  auto org = std::make_shared<NodeOrg>();
  org->org_routing_lock = std::make_shared<rt::AsyncMutex>();
  {
    // The configuration's replay values were checked by `validate`.
    auto guard = org::AdmissionReplayGuard::create(org::AdmissionReplayConfig{
        .max_entries = config.admission_replay_config.max_entries,
        .max_entries_per_caller = config.admission_replay_config.max_entries_per_caller,
        .owner_reserved_entries = config.admission_replay_config.owner_reserved_entries,
        .max_entries_per_external_org = config.admission_replay_config.max_entries_per_external_org});
    if (!guard) co_return base::fail(AdapterError::fatal("invalid AdmissionReplayConfig: " + guard.error().message));
    org->admission_replay = std::move(*guard);
    const auto& l = config.admission_failure_limiter_config;
    auto limiter = org::AdmissionFailureLimiter::try_new(l.max_peers, l.capacity, l.refill_per_sec);
    org->admission_failures = limiter ? std::shared_ptr<org::AdmissionFailureLimiter>(std::move(*limiter))
                                      : std::make_shared<org::AdmissionFailureLimiter>();
  }

  // Failure detection; its verdict handlers are installed once every
  // component they touch exists.
  routing->failure_detector = FailureDetector::with_config(FailureDetectorConfig{
      .timeout = config.failure_detector_timeout(),
      .secondary_timeout = kFailureDetectorSecondary,
      .failure_threshold = 3,
      .suspicion_threshold = 2});
  routing->withdrawal_gate = std::make_shared<WithdrawalSeqGate>();

  auto announcements = std::make_shared<NodeAnnouncements>();
  auto streams = std::make_shared<NodeStreams>();
  streams->stream_wakeup = std::make_shared<rt::Notify>();
  streams->credit_wakeup = std::make_shared<rt::Notify>();
  streams->ack_ranges_enabled = config.ack_ranges_enabled;

  auto rpc = std::make_shared<NodeRpc>();
  rpc->rpc_pending = std::make_shared<RpcClientPending>();
  rpc->rpc_metrics = std::make_shared<RpcMetricsRegistry>();
  rpc->rpc_observer = std::make_shared<RpcObserverSlot>();
  rpc->cancel_registry = std::make_shared<CancelRegistry>();
  rpc->runtime = runtime;
  // Served services and local tools share one capability change signal,
  // which the announce-on-change loop waits on.
  rpc->local_services->set_change_hook([signal = announcements->change_signal] { signal->bump(); });

  // The verdict check: a failure verdict still holds while the detector
  // tracks the node at the same generation.
  {
    std::shared_ptr<const FailureDetector> fd = routing->failure_detector;
    routing->reroute->set_verdict_check([fd](uint64_t id, uint64_t generation) {
      auto current = fd->epoch(id);
      return current && *current == generation;
    });
  }

  auto traversal = std::make_shared<NodeTraversal>();
  traversal->traversal_stats = std::make_shared<TraversalStats>();
  if (config.reflex_override) {
    traversal->nat_class.store(static_cast<uint8_t>(NatClass::Open));
    traversal->reflex_addr.store(std::make_shared<const base::SocketAddr>(*config.reflex_override));
    traversal->reflex_override_active.store(true);
  }

  auto subnets = NodeSubnets::create(config, std::move(*exports));

  // ---- housekeeping ----
  // The handlers hold the components weakly: the detector that calls them
  // belongs to the routing component, and the reroute policy's verdict
  // check holds the detector.
  {
    PeerFailureInputs in;
    in.socket = *sock;
    in.sessions = sessions;
    in.routing = routing;
    in.channels = channels;
    in.folds = folds;
    in.rpc = rpc;
    in.org = org;
    in.sensing = sensing;
    in.subnets = subnets;
    in.traversal = traversal;
    in.node_id = node_id;
    in.sensing_enabled = config.sensing_enabled;
    in.route_withdrawal_enabled = config.route_withdrawal_enabled;
    in.event_pingwave_min_spacing = config.event_pingwave_min_spacing;
    routing->failure_detector->set_on_failure([in](const PeerFailureEvent& e) { handle_peer_failure(in, e); });
    routing->failure_detector->set_on_recovery([in](const PeerFailureEvent& e) { handle_peer_recovery(in, e); });
  }
  // ---- end housekeeping ----

  p.keypair = std::make_shared<const EntityKeypair>(std::move(keypair));
  p.socket = std::move(*sock);
  p.sessions = std::move(sessions);
  p.routing = std::move(routing);
  p.channels = std::move(channels);
  p.streams = std::move(streams);
  p.rpc = std::move(rpc);
  p.folds = std::move(folds);
  p.announcements = std::move(announcements);
  p.org = std::move(org);
  p.sensing = std::move(sensing);
  p.traversal = std::move(traversal);
  p.subnets = std::move(subnets);
  p.executor = std::make_shared<const rt::Executor>(runtime->executor());
  const bool emit_owner_cert = config.emit_owner_cert;
  p.config = std::move(config);
  auto node = std::make_shared<ZuraNode>(Private{}, std::move(p));
  if (opened_authority) {
    // Installing may wait on locks: on the blocking pool as well.
    auto install_job = [node, opened_authority] { return node->install_node_authority_inner(opened_authority); };
    auto installing = rt::spawn_blocking(runtime, std::move(install_job));
    auto installed = co_await installing.join();
    if (!installed) co_return base::fail(AdapterError::fatal("node authority install: " + installed.error().message));
    if (!*installed) co_return base::fail(AdapterError::fatal("node authority install: " + installed->error().message));
    if (emit_owner_cert) {
      if (auto on = node->set_owner_cert_emission(); !on) {
        co_return base::fail(AdapterError::fatal("owner-cert emission: " + on.error().message));
      }
    }
  }
  co_return node;
}

namespace {

std::shared_ptr<DispatchCtx> make_dispatch_ctx(const ZuraNode& n);

}  // namespace

std::shared_ptr<DispatchCtx> ZuraNode::dispatch_context() const { return make_dispatch_ctx(*this); }

namespace {

std::shared_ptr<DispatchCtx> make_dispatch_ctx(const ZuraNode& n) {
  auto c = std::make_shared<DispatchCtx>();
  c->keypair = n.keypair;
  c->public_key = n.keypair->entity_id().bytes();
  c->node_id = n.node_id;
  c->noise_static = std::make_shared<const StaticKeypair>(n.noise_static);
  c->psk = std::make_shared<const base::SecretBytes<32>>(n.config.psk);
  c->socket = n.socket;
  c->sessions = n.sessions;
  c->routing = n.routing;
  c->channels = n.channels;
  c->streams = n.streams;
  c->rpc = n.rpc;
  c->folds = n.folds;
  c->announcements = n.announcements;
  c->org = n.org;
  c->sensing = n.sensing;
  c->traversal = n.traversal;
  c->subnets = n.subnets;
  c->slots = n.slots;
  const auto& cfg = n.config;
  c->session_timeout = cfg.session_timeout;
  c->num_shards = cfg.num_shards;
  c->require_signed_capabilities = cfg.require_signed_capabilities;
  c->sensing_enabled = cfg.sensing_enabled;
  c->sensing_max_interval = cfg.sensing_max_interval;
  c->sensing_miss_factor = cfg.sensing_miss_factor;
  c->route_withdrawal_enabled = cfg.route_withdrawal_enabled;
  c->max_channels_per_peer = cfg.max_channels_per_peer;
  c->auth_failure_window = cfg.auth_failure_window;
  c->auth_throttle_duration = cfg.auth_throttle_duration;
  c->auth_failure_threshold = cfg.auth_failure_threshold;
  c->default_reliable = cfg.default_reliable;
  c->sensing_owner_root_set = cfg.sensing_owner_root.has_value();
  c->rendezvous_settings = n.traversal->rendezvous_settings;
  c->subnet_control_channel_id = n.subnets->subnet_control_channel_id;
  c->sensing_fleet_root = n.sensing_fleet_root;
  return c;
}

}  // namespace

void ZuraNode::start() { start_loops(*executor_, nullptr); }

void ZuraNode::start_loops(const rt::Executor& ex, const std::shared_ptr<rt::Runtime>& router_runtime) {
  auto& lc = *lifecycle;
  if (lc.started.exchange(true, std::memory_order_seq_cst)) return;
  // A responder handshake reads the socket itself; the receive loop would
  // race it. The host may start again once its accepts are done.
  if (lc.pending_accepts.load(std::memory_order_seq_cst) != 0) {
    lc.started.store(false, std::memory_order_seq_cst);
    return;
  }

  const ShutdownSignal stop = lc.shutdown;
  const auto& cfg = config;
  std::vector<rt::TaskHandle<void>> handles;
  handles.reserve(12);

  handles.push_back(rt::spawn(ex, detail::receive_loop(stop, socket, make_dispatch_ctx(*this))));
  auto heartbeat = std::make_shared<detail::HeartbeatInputs>();
  heartbeat->interval = cfg.heartbeat_interval;
  heartbeat->stale_after = cfg.route_staleness_limit();
  heartbeat->forget_after = cfg.failed_session_retention();
  heartbeat->stream_idle_timeout = cfg.stream_idle_timeout;
  heartbeat->max_streams_per_session = cfg.max_streams_per_session;
  heartbeat->sensing_max_interval = cfg.sensing_max_interval;
  heartbeat->sensing_miss_factor = cfg.sensing_miss_factor;
  heartbeat->sensing_enabled = cfg.sensing_enabled;
  heartbeat->node_id = node_id;
  heartbeat->socket = socket;
  heartbeat->sessions = sessions;
  heartbeat->routing = routing;
  heartbeat->sensing = sensing;
  heartbeat->subnets = subnets;
  heartbeat->org_routing = org->org_routing;
  handles.push_back(rt::spawn(ex, detail::heartbeat_loop(stop, std::move(heartbeat))));
  handles.push_back(
      rt::spawn(ex, detail::stream_grant_drainer_loop(stop, socket, streams, sessions, folds, node_id,
                                                      cfg.ack_ranges_enabled)));
  handles.push_back(
      rt::spawn(ex, detail::retransmit_loop(stop, socket, streams, sessions, folds, node_id, cfg.ack_ranges_enabled)));
  if (auto router_task = router_runtime ? routing->router->start_on(router_runtime) : routing->router->start())
    handles.push_back(std::move(*router_task));
  handles.push_back(rt::spawn(ex, detail::capability_gc_loop(stop, cfg.capability_gc_interval, kSeenAnnouncementMaxAge,
                                                             org->scoped_discovery, org->scoped_mutations,
                                                             routing->proximity,
                                                             announcements->seen_announcements)));
  handles.push_back(rt::spawn(ex, detail::exact_expiry_timer(stop, org->scoped_discovery, org->scoped_mutations)));

  // The org routing supervisor: once per node, in its own slot, and never
  // once the node is stopping (shutdown sets the flag before it empties
  // the slot under the same mutex).
  if (!lc.org_routing_supervisor_started->exchange(true, std::memory_order_seq_cst)) {
    std::lock_guard lk(lc.org_routing_supervisor_mu);
    if (!stop.is_set()) {
      auto task = rt::spawn(ex, detail::org_routing_supervisor(stop, org->org_routing, org->routing_health,
                                                               org->org_routing_lock,
                                                               org->scoped_mutations->subscribe(),
                                                               org->scoped_discovery));
      if (lc.org_routing_supervisor_handle) lc.org_routing_supervisor_handle->detach();
      lc.org_routing_supervisor_handle = std::move(task);
    }
  }

  handles.push_back(rt::spawn(ex, detail::capability_reannounce_loop(stop, cfg.capability_reannounce_interval,
                                                                     cfg.announcement_lifetime(), lc.self_weak)));
  handles.push_back(rt::spawn(ex, detail::capability_announce_on_change_loop(
                                      stop, cfg.capability_change_debounce, cfg.change_announcement_lifetime(),
                                      announcements->change_signal, lc.self_weak)));
  handles.push_back(rt::spawn(ex, detail::fold_generation_gc_loop(stop, folds)));
  if (sensing->has_origin_emitter()) {
    handles.push_back(rt::spawn(
        ex, detail::sensing_emitter_loop(stop, sensing, socket, sessions, node_id, cfg.sensing_miss_factor)));
  }
  handles.push_back(rt::spawn(ex, detail::token_sweep_loop(stop, cfg.token_sweep_interval, channels, sessions)));

  std::lock_guard lk(lc.task_handles_mu);
  for (auto& h : handles) lc.task_handles.push_back(std::move(h));
}

void ZuraNode::start_arc(const std::shared_ptr<ZuraNode>& node) { start_arc_with(node, node->executor(), nullptr); }

void ZuraNode::start_arc_on(const std::shared_ptr<ZuraNode>& node, const std::shared_ptr<rt::Runtime>& loops) {
  start_arc_with(node, loops->executor(), loops);
}

void ZuraNode::start_arc_with(const std::shared_ptr<ZuraNode>& node, const rt::Executor& ex,
                              const std::shared_ptr<rt::Runtime>& router_runtime) {
  auto& lc = *node->lifecycle;
  (void)lc.self_weak->set(std::weak_ptr<ZuraNode>(node));
  node->start_loops(ex, router_runtime);
  // One upgrade loop per node: a second loop would only repeat the first
  // one's passes and double its attempts.
  if (lc.upgrade_loop_spawned.exchange(true, std::memory_order_seq_cst)) return;
  rt::spawn(ex, detail::direct_upgrade_loop(lc.shutdown, std::weak_ptr<ZuraNode>(node), lc.upgrade_loops_running))
      .detach();
}

bus::Task<bus::AdapterResult> ZuraNode::shutdown() {
  auto self = shared_from_this();
  auto lc = lifecycle;
  lc->shutdown.raise();
  streams->stream_wakeup->notify_one();  // the idle grant drainer waits on nothing else
  routing->router->stop();

  std::optional<rt::TaskHandle<void>> supervisor;
  {
    std::lock_guard lk(lc->org_routing_supervisor_mu);
    supervisor.swap(lc->org_routing_supervisor_handle);
  }
  if (supervisor) (void)co_await supervisor->join();

  sessions->peers.for_each([](const uint64_t&, const PeerInfo& p) {
    if (p.session) p.session->active.store(false);
  });

  std::vector<rt::TaskHandle<void>> tasks;
  {
    std::lock_guard lk(lc->task_handles_mu);
    tasks.swap(lc->task_handles);
  }
  for (auto& t : tasks) (void)co_await t.join();
  co_return bus::AdapterResult{};
}

bus::Task<base::Result<bus::ShardPollResult, AdapterError>> ZuraNode::poll_shard(uint16_t shard_id,
                                                                                 std::optional<std::string>,
                                                                                 size_t limit) {
  bus::ShardPollResult out;
  auto queue = channels->inbound_queues.get(shard_id);
  if (!queue) co_return out;
  out.events = (*queue)->take(limit, out.has_more);
  if (!out.events.empty()) out.next_id = out.events.back().id;
  co_return out;
}

void ZuraNode::set_greedy_observer(std::shared_ptr<GreedyObserver> observer) {
  slots->greedy_observer.set(std::move(observer));
}

void ZuraNode::set_replication_inbound_router(std::shared_ptr<ReplicationInboundRouter> router) {
  slots->replication_router.set(std::move(router));
}

ZuraNode::~ZuraNode() {
  auto& lc = *lifecycle;
  lc.shutdown.raise();
  streams->stream_wakeup->notify_one();
  routing->router->stop();
  org->routing_health->store(new_routing_health());
  {
    std::lock_guard lk(lc.org_routing_supervisor_mu);
    if (lc.org_routing_supervisor_handle) {
      lc.org_routing_supervisor_handle->abort();
      lc.org_routing_supervisor_handle.reset();
    }
  }
  {
    std::lock_guard lk(org->revocation_raise_subscription_mu);
    org->revocation_raise_subscription.reset();
  }
  // The other tasks end by themselves on the stop signal; releasing their
  // handles must not abort them.
  std::lock_guard lk(lc.task_handles_mu);
  for (auto& h : lc.task_handles) h.detach();
  lc.task_handles.clear();
}

}  // namespace zav::zura
