// A node with one installed peer whose side of the session the test holds:
// the test seals packets as that peer and feeds them to the node's inbound
// path, either straight into the dispatch (on the node's runtime, so the
// handlers can spawn their replies) or over a real socket. The peer has a
// real UDP socket on 127.0.0.1 of its own, so replies can be read back.
#pragma once

#include <optional>
#include <vector>

#include "node_fixture.h"
#include "rt/time.h"
#include "zura/node/channels.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/inbound/receive.h"
#include "zura/node/peer_transition.h"
#include "zura/node/sessions.h"
#include "zura/transport/packet_builder.h"
#include "zura/transport/parsed_packet.h"
#include "zura/transport/session.h"
#include "zura/transport/session_keys.h"
#include "zura/transport/zav_socket.h"
#include "test_util.h"

namespace zav::zura::testing {

// The two halves of one session: each side's send key is the other's
// receive key.
inline SessionKeys session_keys(bool peer_side, uint64_t session_id, uint8_t salt = 0) {
  SessionKeys k;
  const uint8_t a = static_cast<uint8_t>(0x11 + salt), b = static_cast<uint8_t>(0x22 + salt);
  k.tx_key = filled_key(peer_side ? a : b);
  k.rx_key = filled_key(peer_side ? b : a);
  k.route_hop_tx_key = filled_key(peer_side ? 0x33 : 0x44);
  k.route_hop_rx_key = filled_key(peer_side ? 0x44 : 0x33);
  k.session_id = session_id;
  return k;
}

inline rt::Task<std::shared_ptr<ZavSocket>> bind_socket(base::SocketAddr addr) {
  auto s = co_await ZavSocket::with_config(addr, 256 * 1024, 256 * 1024);
  EXPECT_TRUE(s);
  co_return s ? *s : nullptr;
}

inline rt::Task<std::optional<Datagram>> recv_for(std::shared_ptr<ZavSocket> s, base::Duration d) {
  auto r = co_await rt::timeout(d, s->recv_from());
  if (!r || !*r) co_return std::nullopt;
  co_return std::move(**r);
}

inline rt::Task<void> feed_task(std::shared_ptr<DispatchCtx> ctx, base::Bytes datagram, base::SocketAddr from) {
  inbound::handle_datagram(*ctx, std::move(datagram), from);
  co_return;
}

inline rt::Task<void> send_task(std::shared_ptr<ZavSocket> s, base::Bytes d, base::SocketAddr to) {
  auto r = co_await s->send_to(d.span(), to);
  EXPECT_TRUE(r);
}

class InboundTest : public NodeTest {
 protected:
  static constexpr uint64_t kPeerId = 0x00AB'CDEF'0102'0304;
  static constexpr uint64_t kSessionId = 0x5E55'1011'2233'4455;

  virtual ZuraNodeConfig node_config() { return loopback_config(); }

  void SetUp() override {
    node = build(node_config());
    ASSERT_TRUE(node);
    ctx = node->dispatch_context();
    peer_socket = socket_on(base::SocketAddr::loopback_v4(0));
    ASSERT_TRUE(peer_socket);
    peer_addr = peer_socket->local_addr();
    install_peer(kPeerId, peer_addr, kSessionId);
    node_session = node->sessions->peers.get(kPeerId)->session;
    peer = ZavSession::create(session_keys(true, kSessionId), node->socket->local_addr(), 4, false);
  }

  std::shared_ptr<ZavSocket> socket_on(base::SocketAddr addr) {
    return zav::testing::run_within(rt_, kBound, bind_socket(addr));
  }

  void install_peer(uint64_t id, base::SocketAddr addr, uint64_t session_id, uint8_t salt = 0) {
    auto out = install_peer_transition(PeerStateCtx::of(*node), id, PeerPath::direct(addr),
                                       session_keys(false, session_id, salt), false, 0);
    ASSERT_TRUE(out.installed);
  }

  // One sealed packet as the peer sends it.
  base::Bytes seal(uint16_t subprotocol, uint64_t stream, uint64_t seq, std::vector<base::Bytes> events,
                   uint8_t flags = 0, uint16_t channel_hint = 0, uint64_t origin = 0) {
    auto b = ThreadLocalPool::get(peer->builder_pool());
    b->set_channel_hint(channel_hint);
    b->set_origin_hash(origin);
    if (subprotocol == 0) return b.build(stream, seq, events, flags);
    return b.build_subprotocol(stream, seq, events, flags, subprotocol);
  }

  void feed(base::Bytes datagram, std::optional<base::SocketAddr> from = std::nullopt) {
    zav::testing::run_within(rt_, kBound, feed_task(ctx, std::move(datagram), from.value_or(peer_addr)));
  }

  // A datagram `s` receives within `d`, if any.
  std::optional<Datagram> receive(const std::shared_ptr<ZavSocket>& s,
                                  base::Duration d = base::Duration::from_millis(2000)) {
    return zav::testing::run_within(rt_, kBound, recv_for(s, d));
  }

  // Opens a packet the node sent to the peer.
  std::optional<OpenedPacket> open_at_peer(const base::Bytes& datagram) {
    auto parsed = ParsedPacket::parse(datagram, node->socket->local_addr());
    if (!parsed) return std::nullopt;
    auto opened = peer->open_data_packet(*parsed);
    if (!opened) return std::nullopt;
    return std::move(*opened);
  }

  size_t queued(uint16_t shard) {
    auto q = node->channels->inbound_queues.get(shard);
    return q ? (*q)->len() : 0;
  }
  std::vector<bus::StoredEvent> take(uint16_t shard) {
    auto q = node->channels->inbound_queues.get(shard);
    bool more = false;
    return q ? (*q)->take(100000, more) : std::vector<bus::StoredEvent>{};
  }

  static base::Bytes bytes(std::initializer_list<uint8_t> b) { return base::Bytes(std::vector<uint8_t>(b)); }
  static base::Bytes text(std::string_view s) { return base::Bytes::copy_from(s); }

  std::shared_ptr<ZuraNode> node;
  std::shared_ptr<DispatchCtx> ctx;
  std::shared_ptr<ZavSocket> peer_socket;
  base::SocketAddr peer_addr;
  std::shared_ptr<ZavSession> node_session;
  std::shared_ptr<ZavSession> peer;
};

}  // namespace zav::zura::testing
