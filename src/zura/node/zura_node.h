// ZuraNode: one mesh node. It owns its configuration, identity and UDP
// socket and a shared handle to each of its components (sessions and
// peers, routing, channels, streams, RPC tables, folds, announcements, org
// trust, sensing, traversal, subnets and the extension slots).
//
// Built only by `create`, which yields it behind a shared pointer; every
// binding and service holds that pointer. Background tasks hold counted
// references to the components they use, never to the node (the loops that
// need the whole node hold a weak reference), so a node is released when
// its last holder lets go even while its tasks still wind down.
//
// Safe for concurrent use; each component carries its own locks. Lifecycle:
// constructed -> started (once) -> stopped (by shutdown or release); a
// stopped node cannot be started again.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/socket_addr.h"
#include "brimholt/error.h"
#include "bus/adapter.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "zura/channel/channel_name.h"
#include "zura/channel/membership.h"
#include "zura/identity/entity_id.h"
#include "zura/identity/entity_keypair.h"
#include "zura/node/config.h"
#include "zura/node/discovery_tag_sinks.h"
#include "zura/node/node_types.h"
#include "zura/node/peer_transition.h"
#include "zura/node/replication_dispatch.h"
#include "zura/node/stream_api.h"
#include "zura/org/authority.h"
#include "zura/transport/noise_handshake.h"
#include "zura/transport/traversal_error.h"

namespace zav::zura {

class ZavSocket;
struct NodeLifecycle;
struct NodeSessions;
struct NodeRouting;
struct NodeChannels;
struct NodeStreams;
struct NodeRpc;
struct NodeFolds;
struct NodeAnnouncements;
struct NodeOrg;
struct NodeSensing;
struct NodeTraversal;
struct NodeSubnets;
struct NodeSlots;
class GreedyObserver;
class ReplicationInboundRouter;
class ZavSession;
class RpcNodePort;
class RpcHandler;
class RpcStreamingHandler;
class RpcClientStreamingHandler;
class RpcDuplexHandler;
class RpcStream;
class ClientStreamCallRaw;
class DuplexCallRaw;
class ServeHandle;
struct ServeError;
struct RpcError;
struct RpcRoute;
struct RpcReply;
struct CallOptions;
struct TargetPolicy;
struct AdmissionForm;
struct RpcInboundEvent;
struct RpcCallStatus;
enum class DirectCallerError : uint8_t;
struct ParsedPacket;
struct DispatchCtx;
struct AuthFailureState;
struct MigrationIdentityContext;
class PermissionToken;
class BlobTransferEngine;
class ChannelConfigRegistry;
struct PublishConfig;
struct PunchIntroduce;
struct UpgradeCacheEntry;

struct PublishReport;
struct TryPublishError;
enum class Reliability : uint8_t;
enum class NatClass : uint8_t;
// ---- announcement and discovery ----
struct CapabilitySet;
struct CapabilityFilter;
struct CapabilityRequirement;
struct ScopeFilter;
struct MatchCriteria;
struct IslandRecord;
struct ReservationState;
struct TagMatcher;
struct ToolDescriptor;
struct ToolListError;
class ToolListWatch;
struct SendEmission;
struct SendSecuritySnapshot;
class Tag;
enum class AnnounceOutcome : uint8_t;
enum class ReservationOutcome : uint8_t { Won = 0, Lost = 1 };
// ---- end announcement and discovery ----

class ZuraNode : public std::enable_shared_from_this<ZuraNode>,
                 public replication::ReplicationDispatcher,
                 public ChainTagSink,
                 public HeatSink {
  struct Private {};

 public:
  // Binds the node socket and the router's loopback socket, creates every
  // component empty and spawns the three fold expiry tasks on the calling
  // task's runtime; nothing else runs until `start`. Must run inside a
  // runtime. Completes after the bind. Errors (first that applies):
  // a record that breaks a validity rule, Fatal with the rule's text; a
  // refused authority directory, Fatal "node authority startup refusal: ...";
  // Connection "bind failed: ...".
  [[nodiscard]] static rt::Task<base::Result<std::shared_ptr<ZuraNode>, bus::AdapterError>> create(
      ZuraNodeConfig config, EntityKeypair keypair);

  // Spawns the node's background tasks in their fixed order, once. A
  // repeated call, or one while an `accept` is in progress, does nothing.
  // Spawns on the runtime the node was built on; the router task needs the
  // calling thread to be inside that runtime.
  void start();
  // `start`, after giving the node its weak self reference; the first call
  // also spawns the relayed-to-direct upgrade loop, which no handle tracks
  // and which ends on the stop signal or when the node is gone.
  static void start_arc(const std::shared_ptr<ZuraNode>& node);
  // `start_arc` with every task it spawns on `loops`, from any thread: a
  // host that outlives the runtime the node was built on runs the loops on
  // its own. The socket stays on the node's runtime; once that stops, the
  // socket's operations fail and the receive loop ends.
  static void start_arc_on(const std::shared_ptr<ZuraNode>& node, const std::shared_ptr<rt::Runtime>& loops);

  // Stops the node: sets the stop flag, wakes every loop, stops the router,
  // waits for the org routing supervisor, marks every session inactive,
  // then waits for each task start recorded, in start order. Never fails;
  // a second call completes at once. Waits without a time limit: every
  // loop ends by itself on the signal. The node must stay alive until it
  // completes (the caller holds it).
  [[nodiscard]] bus::Task<bus::AdapterResult> shutdown();

  // Takes up to `limit` of the oldest inbound events of `shard_id`; taken
  // events are gone. `from_id` is accepted and ignored. Never fails; an
  // unknown shard yields nothing.
  [[nodiscard]] bus::Task<base::Result<bus::ShardPollResult, bus::AdapterError>> poll_shard(
      uint16_t shard_id, std::optional<std::string> from_id, size_t limit);

  // ---- sessions ----
  // Opens a session with the node at `peer_addr` by a direct handshake as
  // initiator and installs it; yields `peer_node_id`. Before start it reads
  // the socket itself; after start the receive loop hands it the reply.
  // Up to `handshake_retries` attempts (at least one), each bounded by
  // `handshake_timeout`. Cancelling it leaves at most a stale reply waiter.
  [[nodiscard]] rt::Task<base::Result<uint64_t, bus::AdapterError>> connect(
      base::SocketAddr peer_addr, std::array<uint8_t, 32> peer_public_key, uint64_t peer_node_id);
  // Answers the first direct handshake from anyone, before start only, and
  // installs it as `peer_node_id`; yields the address it came from. Holds
  // off `start` while it runs.
  [[nodiscard]] rt::Task<base::Result<std::pair<base::SocketAddr, uint64_t>, bus::AdapterError>> accept(
      uint64_t peer_node_id);
  // Opens a session with `peer_node_id` by routed handshakes through the
  // node at `relay_addr` and installs it as routed; yields `peer_node_id`.
  [[nodiscard]] rt::Task<base::Result<uint64_t, bus::AdapterError>> connect_via(
      base::SocketAddr relay_addr, std::array<uint8_t, 32> peer_public_key, uint64_t peer_node_id);
  // One routed handshake through `relay_addr` (or straight to the peer's
  // address); installs nothing. Only one may be in flight per peer (by the
  // low 32 bits of its id); an abandoned attempt frees its slot.
  [[nodiscard]] rt::Task<base::Result<SessionKeys, bus::AdapterError>> try_connect_via_once(
      base::SocketAddr relay_addr, std::array<uint8_t, 32> peer_public_key, uint64_t peer_node_id);
  [[nodiscard]] InstallOutcome install_peer_transition(uint64_t peer_node_id, const PeerPath& path,
                                                       const SessionKeys& keys, bool only_if_current,
                                                       uint64_t expected_session_id);
  // Completion hooks of a direct handshake: the node's announcement pushed
  // to the new peer, and an event-driven pingwave. Neither has a result.
  [[nodiscard]] rt::Task<void> push_local_announcement(uint64_t peer_node_id);
  void emit_event_pingwave(bool after_handshake);

  // Replace the content of their slot (nothing empties it).
  void set_greedy_observer(std::shared_ptr<GreedyObserver> observer);
  void set_replication_inbound_router(std::shared_ptr<ReplicationInboundRouter> router);

  // Release: stop flag and wake-up, router stopped, routing health reset,
  // supervisor aborted, revocation subscription dropped; waits for nothing.
  ~ZuraNode();
  ZuraNode(const ZuraNode&) = delete;
  ZuraNode& operator=(const ZuraNode&) = delete;

  // ---- inbound ----
  // An authenticated mesh packet of `session` (its peer `peer_node_id`, 0
  // when unknown): length check, opening with the header as associated
  // data, replay commit after authentication, then the handler of its
  // subprotocol id. Every refusal is silent. Runs on the receive loop and
  // never waits.
  static void process_local_packet(ParsedPacket packet, uint64_t peer_node_id,
                                   const std::shared_ptr<ZavSession>& session, DispatchCtx& ctx);

  // The authentication-failure throttle, on the monotonic process clock. A
  // threshold of 0xFFFF turns it off. Each call holds the peer's shard lock
  // for its whole read-modify-write.
  // Whether `peer` is throttled now; a lapsed throttle is reset on the way.
  [[nodiscard]] static bool is_auth_throttled(uint64_t peer, NodeIdMap<AuthFailureState>& failures,
                                              uint16_t threshold);
  // Counts one failure of `peer` with the context's map and limits.
  static void record_auth_failure(uint64_t peer, const DispatchCtx& ctx);
  static void clear_auth_failures(uint64_t peer, NodeIdMap<AuthFailureState>& failures);

  // ---- housekeeping ----
  // Route withdrawals (subprotocol 0x0C01) from peer `sender`, one 16-byte
  // event each (destination, sequence); others are ignored. Runs on the
  // receive loop and never waits: repairs and floods are spawned.
  static void handle_route_withdrawal(DispatchCtx& ctx, uint64_t sender, std::span<const base::Bytes> events);
  // ---- end housekeeping ----

  // The identity functions a migration handler keeps (envelope opening
  // with this node's static secret, target static keys from the peer
  // table); they hold what they need, not the node.
  [[nodiscard]] MigrationIdentityContext migration_identity_context() const;

  // What the receive loop works with: handles to the components and copies
  // of the configuration values inbound dispatch reads.
  [[nodiscard]] std::shared_ptr<DispatchCtx> dispatch_context() const;

  // ---- the record ----
  const ZuraNodeConfig config;
  const std::shared_ptr<const EntityKeypair> keypair;
  const uint64_t node_id;
  const StaticKeypair noise_static;
  const std::array<uint8_t, 32> sensing_fleet_root;

  const std::shared_ptr<ZavSocket> socket;
  const std::shared_ptr<NodeLifecycle> lifecycle;
  const std::shared_ptr<NodeSessions> sessions;
  const std::shared_ptr<NodeRouting> routing;
  const std::shared_ptr<NodeChannels> channels;
  const std::shared_ptr<NodeStreams> streams;
  const std::shared_ptr<NodeRpc> rpc;
  const std::shared_ptr<NodeFolds> folds;
  const std::shared_ptr<NodeAnnouncements> announcements;
  const std::shared_ptr<NodeOrg> org;
  const std::shared_ptr<NodeSensing> sensing;
  const std::shared_ptr<NodeTraversal> traversal;
  const std::shared_ptr<NodeSubnets> subnets;
  const std::shared_ptr<NodeSlots> slots;

  // ---- sends and membership ----
  // One frame of `subprotocol` to the peer at `addr` / with `node_id`;
  // Connection "unknown peer" without a peer entry. See send.h.
  [[nodiscard]] rt::Task<bus::AdapterResult> send_subprotocol(base::SocketAddr addr, uint16_t subprotocol,
                                                              base::Bytes payload);
  [[nodiscard]] rt::Task<bus::AdapterResult> send_subprotocol_to_node(uint64_t node_id, uint16_t subprotocol,
                                                                      base::Bytes payload);
  // A bus batch to the peer at `addr` as data packets on its shard's stream.
  [[nodiscard]] rt::Task<bus::AdapterResult> send_to_peer(base::SocketAddr addr,
                                                          std::shared_ptr<const bus::Batch> batch);

  // Asks the publisher to add (or remove) this node on `channel` and waits
  // up to `membership_ack_timeout` for its verdict: accepted, or refused
  // with an optional reason (the Ack's nonce is the request's).
  [[nodiscard]] rt::Task<base::Result<membership::Ack, bus::AdapterError>> send_membership_request_typed(
      uint64_t publisher_node_id, ChannelName channel, bool subscribe, std::optional<std::vector<uint8_t>> token,
      std::optional<std::string> queue_group);
  // As the typed form; a refusal is Connection
  // "membership request rejected: Some(<reason>)" or "...: None".
  [[nodiscard]] rt::Task<bus::AdapterResult> send_membership_request(uint64_t publisher_node_id, ChannelName channel,
                                                                     bool subscribe,
                                                                     std::optional<std::vector<uint8_t>> token,
                                                                     std::optional<std::string> queue_group);
  // A subscribe carrying a one-token delegation chain.
  [[nodiscard]] rt::Task<bus::AdapterResult> subscribe_channel_with_token(uint64_t publisher_node_id,
                                                                          ChannelName channel,
                                                                          PermissionToken token);
  // Sends an Ack from a detached task on the calling thread's runtime;
  // nothing without a peer entry. Never waits.
  void send_membership_ack(uint64_t peer_node_id, uint64_t nonce, bool accepted, std::optional<AckReason> reason);

  // The replication dispatcher: each message encoded and sent as one 0x0E00
  // frame to `target`.
  rt::Task<bus::AdapterResult> send_heartbeat(uint64_t target, replication::ReplicationHeartbeat message) override;
  rt::Task<bus::AdapterResult> send_sync_request(uint64_t target, replication::SyncRequest message) override;
  rt::Task<bus::AdapterResult> send_sync_response(uint64_t target, replication::SyncResponse message) override;
  rt::Task<bus::AdapterResult> send_sync_nack(uint64_t target, replication::SyncNack message) override;

  // ---- streams ----
  // Registers stream `stream_id` to the peer locally (no round trip); the
  // first open of an id wins. Connection "open_stream: no session for peer
  // 0x..." without a peer entry.
  [[nodiscard]] base::Result<StreamHandle, bus::AdapterError> open_stream(uint64_t peer_node_id, uint64_t stream_id,
                                                                          StreamConfig config);
  // The stream's counters, or none when the peer or stream is unknown.
  [[nodiscard]] std::optional<StreamStats> stream_stats(uint64_t peer_node_id, uint64_t stream_id) const;
  // The payloads in order, packed into packets within the stream's credit.
  // Backpressure means none of them left the node. TooLarge, before
  // anything is sent, for an event that does not fit one packet or whose
  // packet alone exceeds the stream's window.
  [[nodiscard]] rt::Task<base::Result<void, StreamError>> send_on_stream(StreamHandle handle,
                                                                         std::vector<base::Bytes> events);
  // Waits, checking every 2 ms for at most 30 s, while the stream to the
  // peer has unacknowledged packets, then closes it. Ends at once without a
  // session or stream.
  [[nodiscard]] rt::Task<void> close_stream_graceful(uint64_t peer_node_id, uint64_t stream_id);
  // `send_on_stream`, again after each Backpressure with a doubling sleep.
  [[nodiscard]] rt::Task<base::Result<void, StreamError>> send_with_retry(StreamHandle handle,
                                                                          std::vector<base::Bytes> events,
                                                                          uint32_t max_retries);
  // Gives the node its channel rules, and a fresh subnet gateway over them
  // (no export targets, counters at 0). Before the node is shared and
  // started: the token sweep takes the registry it finds at start.
  void set_channel_configs(std::shared_ptr<const ChannelConfigRegistry> registry);
  // Installs `engine` in the blob-transfer slot in place of any earlier one
  // (whose pending fetches then end by their time-out) and returns it.
  std::shared_ptr<BlobTransferEngine> serve_blob_transfer(std::shared_ptr<BlobTransferEngine> engine);
  // The content of `hash` from `holder`, waiting at most 30 s after the
  // request left. Backend "blob transfer: ..." when no engine is installed,
  // the request cannot be sent or the engine dropped the reply; NotFound
  // "blob transfer: timed out fetching mesh://<hex>"; engine errors as
  // they come.
  [[nodiscard]] rt::Task<base::Result<base::Bytes, brimholt::BlobError>> transfer_fetch_chunk(
      uint64_t holder, std::array<uint8_t, 32> hash);
  // Asks the connected peers one at a time, each for at most 10 s.
  [[nodiscard]] rt::Task<base::Result<base::Bytes, brimholt::BlobError>> transfer_fetch_chunk_discovered(
      std::array<uint8_t, 32> hash);
  // One chunk request on transfer stream `stream_id`, reliable flag set.
  [[nodiscard]] rt::Task<bus::AdapterResult> send_transfer_control(uint64_t peer, uint64_t stream_id,
                                                                   std::array<uint8_t, 32> hash);
  // 64 lower-case hex digits.
  [[nodiscard]] static std::string blob_hex(const std::array<uint8_t, 32>& hash);
  // A fresh id for a fetch's transfer stream: bit 61 set, a process-wide
  // counter in the low 48 bits.
  [[nodiscard]] static uint64_t next_transfer_stream_id();
  // ---- end streams ----

  // ---- publish ----
  // Sends the payloads to every subscriber of `config.channel` that the
  // channel still admits, over one stream per subscriber and channel (see
  // publish.h). Connection "channel: publish denied by channel ACL" when
  // this node may not publish; Serialization, before anything is sent, when
  // the payloads do not fit one packet; with BestEffort, Connection
  // "all {n} peers failed (first: {node:#x}: {error})" when every send
  // failed. Dropping the call drops its unfinished sends.
  [[nodiscard]] rt::Task<base::Result<PublishReport, bus::AdapterError>> publish_many(
      PublishConfig config, std::vector<base::Bytes> payloads);
  [[nodiscard]] rt::Task<base::Result<PublishReport, bus::AdapterError>> publish(PublishConfig config,
                                                                               base::Bytes payload);
  // One data packet with the payloads as its events to `subscriber` on
  // `stream_id`, after taking its credit; never waits for credit. Payloads
  // that do not fit one packet are refused (Serialization) first. NoSession
  // without a peer entry; Connection "publish: stream {:#x} backpressured",
  // "... closed" and "publish send failed: {}".
  [[nodiscard]] rt::Task<base::Result<void, TryPublishError>> try_publish_to_peer(
      uint64_t subscriber, uint64_t channel_hash, uint64_t stream_id, std::vector<base::Bytes> payloads,
      Reliability reliability);
  // As above; NoSession is Connection "publish: no session for subscriber {:#x}".
  [[nodiscard]] rt::Task<bus::AdapterResult> publish_to_peer(uint64_t subscriber, uint64_t channel_hash,
                                                             uint64_t stream_id, std::vector<base::Bytes> payloads,
                                                             Reliability reliability);
  // ---- end publish ----

  // ---- NAT classification, reflex probes and the punch coordinator ----
  // The node's public address as classification or an override set it.
  [[nodiscard]] std::optional<base::SocketAddr> reflex_addr() const;
  [[nodiscard]] NatClass nat_class() const;
  // The class `peer_node_id` advertised: the first exact "nat:" class tag
  // of its capability entries; Unknown without one.
  [[nodiscard]] NatClass peer_nat_class(uint64_t peer_node_id) const;
  // Pins the class to open with `external` as the reflex address until
  // cleared. Never fails.
  void set_reflex_override(base::SocketAddr external);
  // Removes an override (class unknown, no address); a no-op without one.
  void clear_reflex_override();
  // Asks `peer_node_id` at which address it sees this node; waits at most
  // the reflex probe timeout. PeerNotReachable without a known address,
  // Transport when the probe cannot be sent, ReflexTimeout without an
  // answer or when a newer probe to the same peer displaced this one.
  // Cancelling it leaves at most a stale waiter, which the next probe to
  // that peer replaces.
  [[nodiscard]] rt::Task<base::Result<base::SocketAddr, TraversalError>> probe_reflex(uint64_t peer_node_id);
  // One classification sweep: every peer probed at once, the whole sweep
  // bounded by the reclassify timeout; the class and reflex address change
  // only when at least two peers answered. Returns at once while another
  // sweep runs or an override is installed. Never fails.
  [[nodiscard]] rt::Task<void> reclassify_nat();
  void commit_reclassify_observations(NatClass nat_class, std::optional<base::SocketAddr> observed,
                                      uint64_t observations);
  // Caller holds `reflex_override_lock`. A change of class resets every
  // upgrade record.
  void publish_nat_class(NatClass nat_class);
  // The node to ask for a punch with `peer_node_id`: the relay now routing
  // to it, else a directly reached peer (one advertising "relay-capable"
  // when there is any), chosen at random; none without a candidate.
  [[nodiscard]] std::optional<uint64_t> select_punch_coordinator(uint64_t peer_node_id) const;
  // ---- end NAT classification ----

  // ---- NAT traversal: rendezvous connect, punches and upgrades ----
  // A session with `peer_node_id` on the path the two nodes' NAT classes
  // allow: a handshake to the peer's published public address (with the
  // routed path behind it), a hole punch introduced by `coordinator`, or a
  // handshake relayed by `coordinator`; every failed punch falls back to
  // the relay. Yields `peer_node_id` once a session is installed. Fails
  // only with PeerNotReachable or Transport. Each wait is bounded by
  // `punch_timeout` or the handshake attempt loop.
  [[nodiscard]] rt::Task<base::Result<uint64_t, TraversalError>> connect_direct(
      uint64_t peer_node_id, std::array<uint8_t, 32> peer_public_key, uint64_t coordinator);
  // `connect_direct`, picking the coordinator itself where one is needed;
  // RendezvousNoRelay when none is at hand.
  [[nodiscard]] rt::Task<base::Result<uint64_t, TraversalError>> connect_direct_auto(
      uint64_t peer_node_id, std::array<uint8_t, 32> peer_public_key);
  // Asks `coordinator` to introduce this node to `peer_node_id`; waits at
  // most `punch_timeout` for the introduction or a refusal.
  [[nodiscard]] rt::Task<base::Result<PunchIntroduce, TraversalError>> request_punch(uint64_t coordinator,
                                                                                     uint64_t peer_node_id,
                                                                                     base::SocketAddr own_reflex);
  // A handshake sent straight to `target`; the address is entered in the
  // address index when the peer's path ends up there.
  [[nodiscard]] rt::Task<base::Result<uint64_t, TraversalError>> try_direct_handshake(
      base::SocketAddr target, std::array<uint8_t, 32> peer_public_key, uint64_t peer_node_id);
  // A handshake through the node at `relay`.
  [[nodiscard]] rt::Task<base::Result<uint64_t, TraversalError>> try_relay_handshake(
      base::SocketAddr relay, std::array<uint8_t, 32> peer_public_key, uint64_t peer_node_id);
  // A handshake through the routing table's next hop toward the peer.
  [[nodiscard]] rt::Task<base::Result<uint64_t, bus::AdapterError>> connect_routed(
      uint64_t peer_node_id, std::array<uint8_t, 32> peer_public_key);
  // The relayed handshake loop toward `addr`, then a direct installation
  // there only while the peer's session is still `expected_session_id`.
  // Yields whether it installed.
  [[nodiscard]] rt::Task<base::Result<bool, bus::AdapterError>> connect_via_cas(
      base::SocketAddr addr, std::array<uint8_t, 32> peer_public_key, uint64_t peer_node_id,
      uint64_t expected_session_id);

  // The upgrade loop's records (see upgrade_cache.h).
  static void upgrade_record_done(base::ShardedMap<uint64_t, UpgradeCacheEntry>& cache, uint64_t peer_node_id);
  static void upgrade_record_defer(base::ShardedMap<uint64_t, UpgradeCacheEntry>& cache, uint64_t peer_node_id,
                                   base::Duration delay);
  static void upgrade_record_failure(base::ShardedMap<uint64_t, UpgradeCacheEntry>& cache, uint64_t seed,
                                     uint64_t peer_node_id);
  // One examination of the peer table: an attempt task spawned for each
  // relayed peer that is due. Never waits.
  static void upgrade_pass(const std::shared_ptr<ZuraNode>& node);
  // ---- end NAT traversal ----

  // ---- RPC (declared types in rpc_node.h; see rpc_*.cpp) ----
  // What the RPC core reaches the node through. Holds the node weakly.
  [[nodiscard]] std::shared_ptr<RpcNodePort> rpc_port() const;
  // Adds the inbound callback of a channel; nothing when a callback for the
  // same full hash is registered already (the callback is dropped).
  [[nodiscard]] std::optional<uint64_t> register_rpc_inbound(
      uint64_t channel_hash, std::shared_ptr<const std::function<void(const RpcInboundEvent&)>> callback);
  // Removes the registration matching both values; the removed callback.
  std::shared_ptr<const std::function<void(const RpcInboundEvent&)>> unregister_rpc_inbound(
      uint64_t channel_hash, uint64_t registration_id);
  // The self-index of served services is `index_self_with_local_services`,
  // under announcement and discovery.
  // The cached request/reply channels of a service; NoRoute (naming
  // `target`) for a name that forms no valid channel.
  [[nodiscard]] base::Result<std::shared_ptr<const RpcRoute>, RpcError> rpc_route_or_no_route(
      uint64_t target, std::string_view service) const;
  [[nodiscard]] uint64_t identity_origin_hash() const;
  // Nodes whose capability entries carry "zrpc:" + service, ascending.
  [[nodiscard]] std::vector<uint64_t> find_service_nodes(std::string_view service) const;
  // One of `candidates` by `policy`; 0 for an empty list.
  [[nodiscard]] uint64_t select_target(const std::vector<uint64_t>& candidates, const TargetPolicy& policy) const;
  [[nodiscard]] std::optional<EntityId> peer_entity_id(uint64_t node_id) const;
  [[nodiscard]] base::Result<EntityId, DirectCallerError> resolve_direct_caller(uint64_t node_id,
                                                                                uint64_t origin) const;
  // A confirmed reply-channel membership at `target` and the reply
  // callback feeding the pending table; NoRoute with the reason otherwise.
  [[nodiscard]] static rt::Task<base::Result<void, RpcError>> ensure_reply_subscription(
      std::shared_ptr<ZuraNode> node, uint64_t target, std::string service, ChannelName reply_channel,
      uint64_t reply_hash);
  // Serves a unary service until the handle is released. Must run inside
  // the node's runtime; spawns the service's tasks there.
  [[nodiscard]] static base::Result<ServeHandle, ServeError> serve_rpc_unary_impl(
      const std::shared_ptr<ZuraNode>& node, std::string service, std::shared_ptr<RpcHandler> handler,
      AdmissionForm form);
  // One unary call to `target`. Abandoning it while it waits publishes
  // CANCEL; see rpc_call.cpp for every ending.
  [[nodiscard]] static rt::Task<base::Result<RpcReply, RpcError>> call(std::shared_ptr<ZuraNode> node,
                                                                        uint64_t target, std::string service,
                                                                        base::Bytes body, CallOptions opts);
  // The provider of a service-addressed call: the advertisers, the healthy
  // ones when asked, ascending; then those bound to the org-admission
  // intent's provider, or else those whose announcements admit this node;
  // one of them by the call's policy.
  [[nodiscard]] base::Result<uint64_t, RpcError> choose_service_provider(const std::string& service,
                                                                         const CallOptions& opts) const;
  // A unary call to a provider chosen among the nodes advertising it.
  [[nodiscard]] static rt::Task<base::Result<RpcReply, RpcError>> call_service(std::shared_ptr<ZuraNode> node,
                                                                                std::string service,
                                                                                base::Bytes body, CallOptions opts);
  // Cancels every call registered under `token`, now or when it registers;
  // any thread. Token 0 does nothing.
  void cancel(uint64_t token);
  void fire_rpc_observer_outbound(uint64_t callee, std::string_view method, uint32_t latency_ms,
                                  RpcCallStatus status, uint32_t request_bytes, uint32_t response_bytes) const;

  // Streaming modes (rpc_stream*.cpp, rpc_client_stream*.cpp,
  // rpc_duplex*.cpp). The servers are public, must run inside the node's
  // runtime and spawn the service's worker there. The calls wait only for
  // the reply subscription (a server-streaming call also for its REQUEST's
  // publication); a client-streaming or duplex call publishes nothing
  // until its first send.
  [[nodiscard]] static base::Result<ServeHandle, ServeError> serve_rpc_streaming(
      const std::shared_ptr<ZuraNode>& node, std::string service, std::shared_ptr<RpcStreamingHandler> handler);
  [[nodiscard]] static base::Result<ServeHandle, ServeError> serve_rpc_client_stream(
      const std::shared_ptr<ZuraNode>& node, std::string service, std::shared_ptr<RpcClientStreamingHandler> handler);
  [[nodiscard]] static base::Result<ServeHandle, ServeError> serve_rpc_duplex(
      const std::shared_ptr<ZuraNode>& node, std::string service, std::shared_ptr<RpcDuplexHandler> handler);
  [[nodiscard]] static rt::Task<base::Result<RpcStream, RpcError>> call_streaming(std::shared_ptr<ZuraNode> node,
                                                                                  uint64_t target,
                                                                                  std::string service,
                                                                                  base::Bytes body, CallOptions opts);
  // A server-streaming call to a provider chosen as `call_service` does.
  [[nodiscard]] static rt::Task<base::Result<RpcStream, RpcError>> call_service_streaming(
      std::shared_ptr<ZuraNode> node, std::string service, base::Bytes body, CallOptions opts);
  [[nodiscard]] static rt::Task<base::Result<ClientStreamCallRaw, RpcError>> call_client_stream(
      std::shared_ptr<ZuraNode> node, uint64_t target, std::string service, CallOptions opts);
  [[nodiscard]] static rt::Task<base::Result<DuplexCallRaw, RpcError>> call_duplex(std::shared_ptr<ZuraNode> node,
                                                                                   uint64_t target,
                                                                                   std::string service,
                                                                                   CallOptions opts);
  // ---- end RPC ----

  // ---- announcement and discovery ----
  // Every announcement runs `announce_loop`: attempts serialise on the
  // announce lock (waiting at most its limit, 30 s, then Connection "announce:
  // the announce lock was not obtainable within 30s; ..."), assemble and
  // sign the node's set, index it in the node's own capability fold, store
  // it as the emission and, unless the minimum announce interval holds it
  // back, send it to every peer. The node must stay alive while they run.
  using AnnounceResult = base::Result<AnnounceOutcome, bus::AdapterError>;
  // `caps` becomes the baseline, whatever the outcome. 300 s, signed.
  [[nodiscard]] rt::Task<AnnounceResult> announce_capabilities(CapabilitySet caps);
  [[nodiscard]] rt::Task<AnnounceResult> announce_capabilities_with(CapabilitySet caps, base::Duration ttl, bool sign);
  [[nodiscard]] rt::Task<AnnounceResult> announce_from_baseline(base::Duration ttl, std::optional<CapabilitySet> caps,
                                                                bool sign);
  // At most four attempts: the first, then forced re-runs while Stale.
  [[nodiscard]] rt::Task<AnnounceResult> announce_loop(base::Duration ttl, std::optional<CapabilitySet> caps,
                                                       bool sign, bool force);
  [[nodiscard]] rt::Task<AnnounceResult> reannounce_current_capabilities();
  // Forced past the minimum interval: for a peer that refused this node.
  [[nodiscard]] rt::Task<AnnounceResult> reannounce_for_authorization();
  // A copy of the baseline; empty before the first announcement.
  [[nodiscard]] CapabilitySet user_caps_snapshot() const;
  [[nodiscard]] SendSecuritySnapshot security_snapshot() const;
  // Signs the baseline with "zrpc:" + every served service (whatever its
  // scope) under the next version and applies it to the own capability
  // fold, so local lookups see a service as soon as it is served. Best
  // effort; sends nothing and does not take the announce lock.
  void index_self_with_local_services();

  // The stored emission as bytes, when it is still current and the
  // security context held still while they were made (at most 16 passes);
  // refreshes the emission when the owner certificate to emit changed.
  // `probe`, when given, runs after each production of bytes.
  [[nodiscard]] rt::Task<std::optional<SendEmission>> announcement_bytes_for_send_probed(
      std::function<void()> probe, uint64_t now_unix_secs);
  // To every peer, one after another; send errors are dropped.
  [[nodiscard]] rt::Task<void> broadcast_emission(std::shared_ptr<const SendEmission> emission);
  // 0x0C00 with the announcement, then 0x0C04 per envelope.
  [[nodiscard]] rt::Task<void> send_emission_to(uint64_t peer_node_id, std::shared_ptr<const SendEmission> emission);
  // At most 8 corrective announcements per 10 s, once per peer.
  [[nodiscard]] bool claim_corrective_announce(uint64_t peer_node_id);
  // Gives a claim back after its announcement failed.
  void release_corrective_announce(uint64_t peer_node_id);

  // Org authority. Installing takes blocking locks (and may wait for a
  // floor-raise call running elsewhere) but does no I/O: call it off the
  // runtime's workers; `install_node_authority` opens and installs on the
  // blocking pool. A successful installation re-announces once the node
  // has its self handle, from whatever thread it ran on.
  [[nodiscard]] base::Result<void, org::OrgAuthorityError> install_node_authority_inner(
      std::shared_ptr<const org::NodeAuthority> authority);
  [[nodiscard]] rt::Task<base::Result<void, org::OrgAuthorityError>> install_node_authority(
      std::filesystem::path dir);
  // Lets announcements carry the owner certificate; never switched off.
  [[nodiscard]] base::Result<void, org::OrgAuthorityError> set_owner_cert_emission();
  // The certificate an announcement made under `authority` at `now` (Unix
  // seconds) carries, or none: emission off, window, signature or floor.
  [[nodiscard]] std::optional<org::OrgMembershipCert> owner_cert_under(const org::NodeAuthority& authority,
                                                                       uint64_t now) const;
  [[nodiscard]] std::optional<org::OrgMembershipCert> owner_cert_for_emission_at(uint64_t now) const;

  // Whether `start_arc` gave the node its weak self reference; without it
  // no background task announces.
  [[nodiscard]] bool has_self_handle() const;
  // Re-announce triggers (the loops are spawned by `start`).
  void spawn_deferred_announce(base::Duration delay, uint64_t deferred_seq);
  [[nodiscard]] rt::Task<void> flush_deferred_announce_probed(uint64_t deferred_seq, std::function<void()> probe);
  // From inside the node's runtime only; does nothing without a self handle.
  void wake_baseline_reannounce();
  [[nodiscard]] rt::Task<void> reclassify_if_reflex_drifted();

  // Chain and heat tags: "causal:<16 hex>:<seq>", "heat:<16 hex>=<0.00..1.00>".
  rt::Task<base::Result<void, bus::AdapterError>> announce_chain(uint64_t chain_id, uint64_t seq) override;
  rt::Task<base::Result<void, bus::AdapterError>> withdraw_chain(uint64_t chain_id) override;
  rt::Task<base::Result<void, bus::AdapterError>> announce_heat(uint64_t chain_id, double ratio) override;
  rt::Task<base::Result<void, bus::AdapterError>> withdraw_heat(uint64_t chain_id) override;
  rt::Task<base::Result<void, bus::AdapterError>> announce_heat_batch(std::vector<HeatItem> items) override;
  static void replace_causal_tags(CapabilitySet& set, uint64_t chain_id, const std::optional<Tag>& tag);
  static void replace_heat_tags(CapabilitySet& set, uint64_t chain_id, const std::optional<Tag>& tag);

  // Node selection over the capability fold; read-only, never fails.
  [[nodiscard]] std::optional<uint64_t> find_best_node(const CapabilityRequirement& requirement) const;
  [[nodiscard]] std::optional<uint64_t> find_best_node_scoped(const CapabilityRequirement& requirement,
                                                              const ScopeFilter& scope) const;
  // Ascending, once each.
  [[nodiscard]] std::vector<uint64_t> find_nodes_by_filter_scoped(const CapabilityFilter& filter,
                                                                  const ScopeFilter& scope) const;

  // The next generation (from 1) of fold item (kind, key).
  [[nodiscard]] uint64_t next_fold_generation(uint16_t kind, uint64_t key);

  // Island reservations through the reservation fold: Won when this node's
  // own fold took the new entry (then it is sent to every peer), Lost when
  // it kept its entry (nothing is sent).
  [[nodiscard]] rt::Task<base::Result<ReservationOutcome, bus::AdapterError>> reserve_island(uint64_t island_id,
                                                                                         uint64_t until_unix_us);
  [[nodiscard]] rt::Task<base::Result<ReservationOutcome, bus::AdapterError>> release_island(uint64_t island_id);
  // The first matching island this node wins, or none.
  [[nodiscard]] rt::Task<base::Result<std::optional<uint64_t>, bus::AdapterError>> claim_island(
      MatchCriteria criteria, uint64_t until_unix_us);
  [[nodiscard]] rt::Task<base::Result<ReservationOutcome, bus::AdapterError>> apply_and_broadcast_reservation(
      uint64_t island_id, ReservationState state);
  // One encoded fold envelope on 0x1000 to every peer at once; the number
  // of sends that succeeded.
  [[nodiscard]] rt::Task<size_t> publish_fold_broadcast(base::Bytes envelope);
  // Signs this node's record of one island (its host forced to this node),
  // applies it locally and sends it to every peer; the successful sends.
  // A load that is not finite is refused: Connection "island: load must be finite".
  [[nodiscard]] rt::Task<base::Result<size_t, bus::AdapterError>> publish_island_topology(IslandRecord record);
  // Island ids, best first.
  [[nodiscard]] std::vector<uint64_t> match_islands(const MatchCriteria& criteria) const;

  // Tool rows from the capability fold; see tool_listing.h.
  [[nodiscard]] base::Result<std::vector<ToolDescriptor>, ToolListError> list_tools(const TagMatcher* matcher) const;
  // A live feed of changes to `list_tools(matcher)`, re-diffed on every
  // fold change and, with a non-zero period, at least once per period. The
  // watch keeps the node alive until it is dropped.
  [[nodiscard]] static base::Result<ToolListWatch, ToolListError> watch_tools(std::shared_ptr<ZuraNode> node,
                                                                              std::optional<TagMatcher> matcher,
                                                                              std::optional<base::Duration> period);
  // ---- end announcement and discovery ----

  // The runtime the node was built on, where its tasks run.
  [[nodiscard]] const rt::Executor& executor() const noexcept { return *executor_; }

  // For `create` only: the parts, assembled.
  struct Parts;
  ZuraNode(Private, Parts parts);

 private:
  // `start` on `ex`; the router on `router_runtime`, or on the calling
  // thread's runtime when it is null.
  void start_loops(const rt::Executor& ex, const std::shared_ptr<rt::Runtime>& router_runtime);
  static void start_arc_with(const std::shared_ptr<ZuraNode>& node, const rt::Executor& ex,
                             const std::shared_ptr<rt::Runtime>& router_runtime);

  std::shared_ptr<const rt::Executor> executor_;
};

}  // namespace zav::zura
