// Far ends for the send and membership tests: a bare socket holding the
// mirror of a session a node has with it, so a test reads exactly what the
// node put on the wire and opens it with the peer's keys. Peers are
// installed into the node's tables by hand, as a finished handshake would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "base/secure.h"
#include "rt/time.h"
#include "zura/node/channels.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/folds.h"
#include "node_fixture.h"
#include "zura/node/sessions.h"
#include "zura/node/subnets.h"
#include "zura/transport/session.h"
#include "zura/transport/zav_socket.h"
#include "test_util.h"

namespace zav::zura::testing {

// One side of a session; `seed` tells sessions apart, `initiator` the side.
inline SessionKeys mirrored_keys(bool initiator, uint64_t session_id, uint8_t seed) {
  SessionKeys k;
  k.tx_key = filled_key(static_cast<uint8_t>(seed + (initiator ? 1 : 2)));
  k.rx_key = filled_key(static_cast<uint8_t>(seed + (initiator ? 2 : 1)));
  k.route_hop_tx_key = filled_key(static_cast<uint8_t>(seed + (initiator ? 3 : 4)));
  k.route_hop_rx_key = filled_key(static_cast<uint8_t>(seed + (initiator ? 4 : 3)));
  k.session_id = session_id;
  return k;
}

// Records `peer_id` on `node` as reached at `path_addr` (its own address
// when direct, its relay's otherwise) over `session`.
inline void install_peer(ZuraNode& node, uint64_t peer_id, base::SocketAddr path_addr,
                         std::shared_ptr<ZavSession> session, bool direct) {
  auto& s = *node.sessions;
  s.session_to_node.insert_or_assign(session->session_id(), peer_id);
  PeerInfo info;
  info.addr = path_addr;
  info.session = std::move(session);
  info.node_id = peer_id;
  info.direct = direct;
  s.peers.insert_or_assign(peer_id, std::move(info));
  s.node_to_addr->insert_or_assign(peer_id, path_addr);
  if (direct) s.addr_to_node.insert_or_assign(path_addr, peer_id);
}

// A session between `node` and a far end at `peer_addr`: the node's side is
// installed, the far side returned.
inline std::shared_ptr<ZavSession> link(ZuraNode& node, uint64_t peer_id, base::SocketAddr path_addr, bool direct,
                                        uint64_t session_id, uint8_t seed) {
  auto mine = ZavSession::create(mirrored_keys(true, session_id, seed), path_addr, 4, false);
  auto theirs = ZavSession::create(mirrored_keys(false, session_id, seed), node.socket->local_addr(), 4, false);
  install_peer(node, peer_id, path_addr, std::move(mine), direct);
  return theirs;
}

inline rt::Task<std::shared_ptr<ZavSocket>> bind_task(base::SocketAddr at) {
  auto s = co_await ZavSocket::with_config(at, 1 << 18, 1 << 18);
  if (!s) co_return nullptr;
  co_return std::move(*s);
}

inline rt::Task<std::optional<Datagram>> recv_task(std::shared_ptr<ZavSocket> s, base::Duration limit) {
  auto got = co_await rt::timeout(limit, s->recv_from());
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

// What the receive loop hands inbound handlers, over `node`'s components.
inline std::shared_ptr<DispatchCtx> dispatch_ctx_of(const ZuraNode& n) { return n.dispatch_context(); }

// A node plus far ends on their own loopback sockets.
class SendTest : public NodeTest {
 protected:
  struct FarEnd {
    std::shared_ptr<ZavSocket> socket;
    std::shared_ptr<ZavSession> session;  // the far side of the node's session
    uint64_t node_id = 0;
  };

  std::shared_ptr<ZavSocket> bind(base::SocketAddr at = base::SocketAddr::loopback_v4(0)) {
    auto s = zav::testing::run_within(rt_, kBound, bind_task(at));
    EXPECT_TRUE(s);
    return s;
  }
  // A far end reached directly at its own socket.
  FarEnd direct_peer(ZuraNode& node, uint64_t peer_id, uint64_t session_id, uint8_t seed) {
    FarEnd f{bind(), nullptr, peer_id};
    f.session = link(node, peer_id, f.socket->local_addr(), true, session_id, seed);
    return f;
  }
  // The next datagram at `s`, or nothing within the bound.
  std::optional<Datagram> recv(const std::shared_ptr<ZavSocket>& s, base::Duration limit = kBound) {
    return zav::testing::run_within(rt_, limit.saturating_add(base::Duration::from_secs(1)), recv_task(s, limit));
  }
  // The next datagram at `f`, opened with its session.
  std::optional<OpenedPacket> recv_opened(const FarEnd& f) {
    auto d = recv(f.socket);
    if (!d) return std::nullopt;
    auto parsed = ParsedPacket::parse(d->first, d->second);
    if (!parsed) return std::nullopt;
    auto opened = f.session->open_data_packet(*parsed);
    if (!opened) return std::nullopt;
    return std::move(*opened);
  }
  template <class T>
  T run(rt::Task<T> t) {
    return zav::testing::run_within(rt_, kBound, std::move(t));
  }
};

}  // namespace zav::zura::testing
