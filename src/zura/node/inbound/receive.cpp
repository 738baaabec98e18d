#include "zura/node/inbound/receive.h"

#include <algorithm>
#include <array>
#include <variant>

#include "base/byte_io.h"
#include "base/clock.h"
#include "zura/capability/proximity.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/handshakes.h"
#include "zura/node/inbound/wire.h"
#include "zura/node/protected_hop.h"
#include "zura/node/routing.h"
#include "zura/node/sessions.h"
#include "zura/node/subnets.h"
#include "zura/node/traversal.h"
#include "zura/node/zura_node.h"
#include "zura/transport/failure_detector.h"
#include "zura/transport/parsed_packet.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"
#include "zura/transport/session.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {

std::vector<PeerRecipient> snapshot_peers(const NodeSessions& sessions, std::optional<uint64_t> exclude) {
  std::vector<PeerRecipient> out;
  sessions.peers.for_each([&](const uint64_t& id, const PeerInfo& p) {
    if (exclude && *exclude == id) return;
    out.push_back(PeerRecipient{p.addr, id, p.session});
  });
  return out;
}

namespace inbound {

namespace {

// The hop budget every node writes into its own pingwaves.
constexpr uint8_t kPingwaveHopBudget = 3;

struct PeerSession {
  uint64_t node_id = 0;
  std::shared_ptr<ZavSession> session;
};

// The peer `node_id` when its current session is `session_id`.
std::optional<PeerSession> peer_with_session(const NodeSessions& s, uint64_t node_id, uint64_t session_id) {
  auto found = s.peers.read(node_id, [&](const PeerInfo& p) -> std::optional<PeerSession> {
    if (!p.session || p.session->session_id() != session_id) return std::nullopt;
    return PeerSession{node_id, p.session};
  });
  if (!found) return std::nullopt;
  return *found;
}

// By the address index first; a peer whose address changed is found by its
// session id through the session index (never by scanning every peer).
std::optional<PeerSession> find_session(const NodeSessions& s, const base::SocketAddr& from, uint64_t session_id) {
  if (auto id = s.addr_to_node.get(from)) {
    if (auto p = peer_with_session(s, *id, session_id)) return p;
  }
  if (auto id = s.session_to_node.get(session_id)) return peer_with_session(s, *id, session_id);
  return std::nullopt;
}

void deliver(DispatchCtx& ctx, ParsedPacket packet, const PeerSession& peer) {
  ZuraNode::process_local_packet(std::move(packet), peer.node_id, peer.session, ctx);
  peer.session->last_seen_ns.store(base::current_timestamp(), std::memory_order_relaxed);
}

void handle_mesh_packet(DispatchCtx& ctx, base::Bytes datagram, const base::SocketAddr& from) {
  auto packet = ParsedPacket::parse(std::move(datagram), from);
  if (!packet) return;
  const uint8_t flags = packet->header.flags;
  if (flags & FLAG_HANDSHAKE) {
    // Once started, a direct handshake message is only ever the reply to a
    // connect waiting at that address.
    (void)deliver_handshake_reply(*ctx.sessions, from, packet->payload);
    return;
  }
  auto peer = find_session(*ctx.sessions, from, packet->header.session_id);
  if (!peer) return;
  if (flags & FLAG_HEARTBEAT) {
    if (peer->session->verify_and_touch_heartbeat(*packet)) {
      // The session's own route is written once, at install; an authentic
      // heartbeat at the peer's own address keeps it from ageing out while
      // the peer is alive.
      if (ctx.sessions->addr_to_node.get(from) == peer->node_id) {
        ctx.routing->router->routing_table()->add_authenticated_route_with_metric(
            peer->node_id, from, peer->node_id, RoutingTable::kDirectMetric);
      }
      ctx.routing->failure_detector->heartbeat_for_incarnation(peer->node_id, from, peer->session->session_id());
    }
    return;
  }
  deliver(ctx, std::move(*packet), *peer);
}

// The forwarded copy is built here: one buffer per thread, reused, so a
// relay costs no allocation.
std::vector<uint8_t>& forward_scratch() {
  thread_local std::vector<uint8_t> buf;
  return buf;
}

void forward_relayed(DispatchCtx& ctx, const base::Bytes& datagram, const base::SocketAddr& from,
                     uint64_t destination) {
  if (is_gateway(ctx)) return;  // a gateway passes on protected hops only
  // Only a peer's traffic is relayed: an open relay would launder any
  // source's datagrams toward every destination the table knows.
  if (!ctx.sessions->addr_to_node.contains(from)) return;
  const uint8_t ttl = datagram[2];
  if (ttl == 0) return;
  auto next = ctx.routing->router->routing_table()->lookup(destination);
  if (!next || ctx.sessions->partitioned_addrs.contains(*next)) return;

  auto& buf = forward_scratch();
  buf.assign(datagram.begin(), datagram.end());
  // Senders write 16 hops; a larger budget only serves loops.
  buf[2] = std::min(ttl, kMaxRelayTtl);
  rewrite_for_forward(std::span<uint8_t, kRoutingHeaderSize>(buf.data(), kRoutingHeaderSize));
  (void)ctx.socket->try_send_to(buf, *next);
}

void handle_relayed(DispatchCtx& ctx, base::Bytes datagram, const base::SocketAddr& from) {
  if (datagram.size() < kRelayedMinSize) return;
  const uint64_t destination = base::load_le<uint64_t>(datagram.data() + 10);
  if (destination != ctx.node_id) {
    forward_relayed(ctx, datagram, from, destination);
    return;
  }
  const uint32_t source_low32 = base::load_le<uint32_t>(datagram.data() + 6);
  auto packet = ParsedPacket::parse(datagram.slice(kRoutingHeaderSize), from);
  if (!packet) return;
  const uint8_t flags = packet->header.flags;
  if (flags & FLAG_HEARTBEAT) return;  // heartbeats count only when received directly
  if (flags & FLAG_HANDSHAKE) {
    handle_routed_handshake(*packet, source_low32, from, ctx);
    return;
  }
  const uint64_t session_id = packet->header.session_id;
  auto node = ctx.sessions->session_to_node.get(session_id);
  if (!node) return;
  auto peer = peer_with_session(*ctx.sessions, *node, session_id);
  if (!peer) return;
  deliver(ctx, std::move(*packet), *peer);
}

void flood_pingwave(DispatchCtx& ctx, const Pingwave& copy, const base::SocketAddr& from) {
  const auto wire = encode_pingwave(copy);
  const auto toward_origin = ctx.routing->router->routing_table()->lookup(node_id_of_key(copy.origin));
  for (const auto& r : snapshot_peers(*ctx.sessions)) {
    if (r.addr == from || (toward_origin && r.addr == *toward_origin)) continue;
    if (ctx.sessions->partitioned_addrs.contains(r.addr)) continue;
    (void)ctx.socket->try_send_to(wire, r.addr);
  }
}

void handle_pingwave(DispatchCtx& ctx, const base::Bytes& datagram, const base::SocketAddr& from) {
  auto pw = decode_pingwave(datagram.span());
  if (!pw || pw->hop_count > kMaxPingwaveHops) return;
  // Pingwaves are plaintext: every node writes the same hop budget, so a
  // larger one is forged and would carry one flood up to 15 hops.
  pw->hop_budget = std::min(pw->hop_budget, kPingwaveHopBudget);
  const uint64_t origin = node_id_of_key(pw->origin);
  if (origin == ctx.node_id) return;
  auto neighbour = ctx.sessions->addr_to_node.get(from);
  if (!neighbour) return;
  const uint16_t metric = static_cast<uint16_t>(pw->hop_count + 2);
  auto outcome = ctx.routing->proximity->admit_pingwave_from(*pw, key_of_node_id(*neighbour), from);
  auto& table = *ctx.routing->router->routing_table();
  if (std::holds_alternative<PingwaveAccepted>(outcome)) {
    table.add_route_with_metric(origin, from, metric);
  } else if (auto* fwd = std::get_if<PingwaveForward>(&outcome)) {
    table.add_route_with_metric(origin, from, metric);
    flood_pingwave(ctx, fwd->pingwave, from);
  }
}

}  // namespace

void handle_datagram(DispatchCtx& ctx, base::Bytes datagram, const base::SocketAddr& from) {
  if (ctx.sessions->partitioned_addrs.contains(from)) return;
  switch (classify_datagram(datagram.span())) {
    case DatagramKind::MeshPacket:
      handle_mesh_packet(ctx, std::move(datagram), from);
      return;
    case DatagramKind::Relayed:
      handle_relayed(ctx, std::move(datagram), from);
      return;
    case DatagramKind::Pingwave:
      handle_pingwave(ctx, datagram, from);
      return;
    case DatagramKind::PunchKeepalive:
      if (auto ka = decode_keepalive(datagram.span())) deliver_punch_keepalive(ctx, *ka, from);
      return;
    case DatagramKind::ProtectedHop:
      relay_protected_hop(datagram, ctx);
      return;
    case DatagramKind::Drop:
      return;
  }
}

}  // namespace inbound
}  // namespace zav::zura
