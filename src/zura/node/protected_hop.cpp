#include "zura/node/protected_hop.h"

#include <array>
#include <cstring>

#include "base/byte_io.h"
#include "zura/identity/route_hop.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/routing.h"
#include "zura/node/sessions.h"
#include "zura/node/subnets.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"
#include "zura/transport/session.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {

namespace {

constexpr size_t kHeaderEnd = 36;  // magic, session id, counter, routing header

struct PeerSide {
  std::shared_ptr<ZavSession> session;
  base::SocketAddr addr;
};

std::optional<PeerSide> peer_side(const NodeSessions& sessions, uint64_t node_id) {
  std::optional<PeerSide> out;
  sessions.peers.read(node_id, [&](const PeerInfo& p) {
    if (p.session) out.emplace(PeerSide{p.session, p.addr});
  });
  return out;
}

}  // namespace

void relay_protected_hop(const base::Bytes& frame, DispatchCtx& ctx) {
  auto authority = detail::gateway_snapshot(ctx);
  if (!authority || !detail::has_gateway_contexts(*authority)) return;
  if (frame.size() < kProtectedHopMinFrame) return;
  const uint8_t* p = frame.data();
  if (base::load_le<uint16_t>(p) != kRouteHopMagic || base::load_le<uint16_t>(p + 18) != kRoutedHeaderMagic) return;

  const uint64_t hop_session = base::load_le<uint64_t>(p + 2);
  auto ingress_node = ctx.sessions->session_to_node.get(hop_session);
  if (!ingress_node) return;
  auto ingress = peer_side(*ctx.sessions, *ingress_node);
  if (!ingress || ingress->session->session_id() != hop_session) return;

  auto opened = ingress->session->open_route_hop(frame);
  if (!opened) return;
  const uint8_t ttl = static_cast<uint8_t>(opened->hop_fields);
  if (ttl == 0) return;

  auto& table = *ctx.routing->router->routing_table();
  auto route = table.lookup_authenticated(opened->dest_node_id);
  if (!route) return;
  const auto [next_node, next_addr] = *route;
  auto egress = peer_side(*ctx.sessions, next_node);
  if (!egress) return;
  const uint64_t egress_session = egress->session->session_id();
  if (ctx.sessions->partitioned_addrs.contains(egress->addr)) return;
  if (!detail::authorize_hop(ctx, *authority,
                             detail::HopSides{*ingress_node, hop_session, next_node, egress_session}))
    return;

  const uint8_t hops = static_cast<uint8_t>(opened->hop_fields >> 8);
  const uint8_t flags = static_cast<uint8_t>(opened->hop_fields >> 16) & 0x0F;
  const uint8_t carried = static_cast<uint8_t>(opened->hop_fields >> 24);

  // The session may have been replaced while the decision was made; a frame
  // tagged for the old one would only be refused at the far end.
  auto current = peer_side(*ctx.sessions, next_node);
  if (!current || current->session->session_id() != egress_session || current->addr != egress->addr ||
      current->addr != next_addr)
    return;

  const auto inner = opened->payload.span();
  if (inner.size() > kProtectedHopMaxInner) return;
  thread_local std::array<uint8_t, kProtectedHopMaxFrame> scratch;
  uint8_t* out = scratch.data();
  const uint64_t counter = current->session->route_hop_tx_counter.fetch_add(1, std::memory_order_acq_rel);
  base::store_le<uint16_t>(out, kRouteHopMagic);
  base::store_le<uint64_t>(out + 2, egress_session);
  base::store_le<uint64_t>(out + 10, counter);
  uint8_t* rh = out + 18;
  base::store_le<uint16_t>(rh, kRoutedHeaderMagic);
  rh[2] = static_cast<uint8_t>(ttl - 1);
  rh[3] = hops == 0xFF ? hops : static_cast<uint8_t>(hops + 1);
  rh[4] = flags;
  rh[5] = carried;
  base::store_le<uint32_t>(rh + 6, opened->source);
  base::store_le<uint64_t>(rh + 10, opened->dest_node_id);
  if (!inner.empty()) std::memcpy(out + kHeaderEnd, inner.data(), inner.size());
  const auto tag = route_hop::compute_tag(current->session->route_hop_tx_key(), egress_session, counter,
                                          std::span<const uint8_t, route_hop::kRoutedHeaderSize>(rh, 18),
                                          inner);
  std::memcpy(out + kHeaderEnd + inner.size(), tag.data(), tag.size());
  const size_t len = kHeaderEnd + inner.size() + tag.size();
  auto sent = ctx.socket->try_send_to(std::span<const uint8_t>(out, len), current->addr);
  if (sent) (*ctx.subnets->gateway_transitions)[0].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zav::zura
