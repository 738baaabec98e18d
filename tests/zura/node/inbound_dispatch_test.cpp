// The receive path of one node over a session whose other half the test
// holds: authentication and replay rules, session lookup, relayed packets,
// pingwaves, keepalives and partitioned sources.
#include <gtest/gtest.h>

#include "base/byte_io.h"
#include "inbound_fixture.h"
#include "zura/capability/proximity.h"
#include "zura/node/inbound/wire.h"
#include "zura/node/routing.h"
#include "zura/node/traversal.h"
#include "zura/transport/failure_detector.h"
#include "zura/transport/routed_header.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"

namespace zav::zura::testing {
namespace {

// A data packet on stream 8 lands in shard 0 of the default four.
constexpr uint64_t kStream = 8;

class InboundDispatchTest : public InboundTest {
 protected:
  base::Bytes data_packet(uint64_t seq) { return seal(0, kStream, seq, {text("event")}); }

  base::Bytes flipped(const base::Bytes& d, size_t at) {
    auto v = d.to_vec();
    v[at] ^= 0x01;
    return base::Bytes(std::move(v));
  }

  base::Bytes routed(uint64_t destination, const base::Bytes& inner, uint8_t ttl = 16, uint8_t hops = 0,
                     uint8_t flags = 0) {
    RoutedHeader h = RoutedHeader::outgoing(kPeerId, destination);
    h.hops_remaining = ttl;
    h.hop_count = hops;
    h.flags = flags;
    return wrap_routed(h, inner.span());
  }

  RoutingTable& table() { return *node->routing->router->routing_table(); }
};

TEST_F(InboundDispatchTest, EveryAuthenticatedHeaderByteMatters) {
  // Byte 6 is rewritten by relays and bytes 12..15 are the sender's nonce
  // prefix, which the receiver supplies itself: flipping those still opens.
  // Every other byte is checked by the parser, the length check, the
  // session lookup or the associated data.
  uint64_t seq = 1;
  size_t expected = 0;
  for (size_t at = 0; at < kHeaderSize; ++at) {
    const bool survives = at == 6 || (at >= 12 && at < 16);
    feed(flipped(data_packet(seq++), at));
    if (survives) ++expected;
    ASSERT_EQ(queued(0), expected) << "header byte " << at;
  }
  // A refused packet moved nothing: the next genuine one still opens.
  feed(data_packet(seq++));
  EXPECT_EQ(queued(0), expected + 1);
}

TEST_F(InboundDispatchTest, ReplayIsCommittedOnlyAfterAuthentication) {
  const auto genuine = data_packet(1);
  // A corrupted tag leaves the window alone: the genuine packet with the
  // same counter is taken afterwards, once.
  feed(flipped(genuine, genuine.size() - 1));
  EXPECT_EQ(queued(0), 0u);
  feed(genuine);
  EXPECT_EQ(queued(0), 1u);
  feed(genuine);
  EXPECT_EQ(queued(0), 1u) << "a replayed packet is handled once";

  // One byte more than payload length + 16 is refused before decryption,
  // so its counter stays unspent too.
  const auto next = data_packet(2);
  auto longer = next.to_vec();
  longer.push_back(0);
  feed(base::Bytes(std::move(longer)));
  EXPECT_EQ(queued(0), 1u);
  feed(next);
  EXPECT_EQ(queued(0), 2u);
}

TEST_F(InboundDispatchTest, UnknownSubprotocolsAndEmptyPacketsChangeNothing) {
  for (uint16_t id : {0x0B04, 0x0C05, 0x0D02, 0x1200}) feed(seal(id, id, 1, {text("x")}));
  for (uint16_t id : {0x0B00, 0x0B01, 0x0B02, 0x0B03, 0x0500, 0x0E00, 0x0F00, 0x1000, 0x1100}) {
    feed(seal(id, 0xFFFF'FFFF'FFFF'FFFF, 1, {}));
  }
  EXPECT_EQ(node->channels->inbound_queues.size(), 0u);
  // A data packet without events still runs the stream's bookkeeping.
  feed(seal(0, kStream, 7, {}));
  auto s = node_session->find_stream(kStream);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rx_seq.load(), 7u);
  EXPECT_EQ(queued(0), 0u);
}

TEST_F(InboundDispatchTest, APeerAtANewAddressIsFoundByItsSessionIdNotByScanning) {
  auto elsewhere = base::SocketAddr::v4({127, 0, 0, 1}, 1);
  feed(data_packet(1), elsewhere);
  EXPECT_EQ(queued(0), 1u);
  EXPECT_FALSE(node->sessions->addr_to_node.contains(elsewhere)) << "the address index is not updated";
  EXPECT_EQ(node->sessions->addr_to_node.get(peer_addr), kPeerId);

  // Without its session index entry the peer is not found from an unknown
  // address: the lookup is by index, never a walk over every peer.
  node->sessions->session_to_node.remove(kSessionId);
  feed(data_packet(2), elsewhere);
  EXPECT_EQ(queued(0), 1u);
  // From its indexed address it still is.
  feed(data_packet(3));
  EXPECT_EQ(queued(0), 2u);
}

TEST_F(InboundDispatchTest, PacketsOfAnUnknownOrOtherSessionAreDropped) {
  auto stranger = ZavSession::create(session_keys(true, 0x7777), node->socket->local_addr(), 2, false);
  auto b = ThreadLocalPool::get(stranger->builder_pool());
  const base::Bytes events[] = {text("x")};
  feed(b.build(kStream, 1, events, 0));
  feed(b.build(kStream, 2, events, 0), base::SocketAddr::v4({127, 0, 0, 1}, 2));
  EXPECT_EQ(queued(0), 0u);
}

TEST_F(InboundDispatchTest, HeartbeatsCountOnlyWhenReceivedDirectly) {
  auto& fd = *node->routing->failure_detector;
  ASSERT_FALSE(fd.status(kPeerId).has_value());
  feed(routed(node->node_id, peer->build_heartbeat()));
  EXPECT_FALSE(fd.status(kPeerId).has_value()) << "a relayed heartbeat is dropped";
  feed(peer->build_heartbeat());
  EXPECT_TRUE(fd.status(kPeerId).has_value());
  // Heartbeats go no further than the failure detector.
  EXPECT_EQ(node_session->stream_count(), 0u);
}

TEST_F(InboundDispatchTest, HandshakePacketsGoOnlyToAConnectWaitingAtTheirAddress) {
  PacketBuilder hs(std::array<uint8_t, 32>{});
  uint8_t msg[48] = {};
  msg[0] = 0x77;
  feed(hs.build_handshake(msg));
  EXPECT_EQ(node->sessions->peers.size(), 1u);
  EXPECT_EQ(node_session->stream_count(), 0u);

  auto [tx, rx] = rt::oneshot<base::Bytes>();
  node->sessions->handshake_waiters.insert(peer_addr, std::make_shared<rt::OneshotSender<base::Bytes>>(std::move(tx)));
  feed(hs.build_handshake(msg), base::SocketAddr::v4({127, 0, 0, 1}, 6));
  EXPECT_TRUE(node->sessions->handshake_waiters.contains(peer_addr)) << "another address's reply";
  feed(hs.build_handshake(msg));
  EXPECT_FALSE(node->sessions->handshake_waiters.contains(peer_addr));
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->to_vec(), std::vector<uint8_t>(std::begin(msg), std::end(msg)));
}

TEST_F(InboundDispatchTest, RelayedPacketsForThisNodeAreDeliveredByTheirSession) {
  // The relay's address is nobody's: only the session id matters.
  feed(routed(node->node_id, data_packet(1)), base::SocketAddr::v4({127, 0, 0, 1}, 3));
  EXPECT_EQ(queued(0), 1u);
  // Too short for a routing header and a packet.
  auto cut = routed(node->node_id, data_packet(2)).slice(0, 85);
  feed(cut);
  EXPECT_EQ(queued(0), 1u);
}

TEST_F(InboundDispatchTest, RelayedPacketsAreForwardedOnlyForPeersAndWithinSixteenHops) {
  auto next_hop = socket_on(base::SocketAddr::loopback_v4(0));
  ASSERT_TRUE(next_hop);
  constexpr uint64_t kFar = 0xFA4;
  table().add_route(kFar, next_hop->local_addr());
  const auto inner = data_packet(1);

  struct Row {
    uint8_t ttl, hops, flags;
    std::optional<std::array<uint8_t, 3>> out;  // TTL, hop count, flags as forwarded
  } rows[] = {
      {0, 0, 0, std::nullopt},
      {1, 0, 0, std::array<uint8_t, 3>{0, 1, 0}},
      {16, 255, 0xF3, std::array<uint8_t, 3>{15, 255, 0x03}},
      {200, 4, 0, std::array<uint8_t, 3>{15, 5, 0}},  // more than 16 is cut to 16 first
  };
  for (const auto& r : rows) {
    feed(routed(kFar, inner, r.ttl, r.hops, r.flags));
    auto got = receive(next_hop, r.out ? base::Duration::from_millis(2000) : base::Duration::from_millis(100));
    ASSERT_EQ(got.has_value(), r.out.has_value()) << "ttl " << int(r.ttl);
    if (!got) continue;
    const auto& d = got->first;
    ASSERT_EQ(d.size(), RoutedHeader::kSize + inner.size());
    EXPECT_EQ(d[2], (*r.out)[0]);
    EXPECT_EQ(d[3], (*r.out)[1]);
    EXPECT_EQ(d[4], (*r.out)[2]);
    EXPECT_EQ(base::load_le<uint64_t>(d.data() + 10), kFar);
    EXPECT_TRUE(std::equal(inner.begin(), inner.end(), d.begin() + RoutedHeader::kSize));
  }

  // From an address that is no peer's, nothing is relayed.
  feed(routed(kFar, inner), base::SocketAddr::v4({127, 0, 0, 1}, 4));
  EXPECT_FALSE(receive(next_hop, base::Duration::from_millis(100)));
  // No route, or a partitioned next hop: dropped.
  feed(routed(0xB0B, inner));
  node->sessions->partitioned_addrs.insert(next_hop->local_addr());
  feed(routed(kFar, inner));
  EXPECT_FALSE(receive(next_hop, base::Duration::from_millis(100)));
}

TEST_F(InboundDispatchTest, DatagramsFromPartitionedAddressesAreDroppedWhateverTheirKind) {
  node->sessions->partitioned_addrs.insert(peer_addr);
  feed(data_packet(1));
  feed(peer->build_heartbeat());
  EXPECT_EQ(queued(0), 0u);
  EXPECT_FALSE(node->routing->failure_detector->status(kPeerId).has_value());
}

Pingwave pingwave_from(uint64_t origin, uint64_t seq, uint8_t ttl, uint8_t hops) {
  Pingwave pw;
  pw.origin = inbound::key_of_node_id(origin);
  pw.sequence = seq;
  pw.hop_budget = ttl;
  pw.hop_count = hops;
  return pw;
}

base::Bytes wire(const Pingwave& pw) {
  auto w = inbound::encode_pingwave(pw);
  return base::Bytes::copy_from(w);
}

TEST_F(InboundDispatchTest, PingwavesAddRoutesAndAreFloodedToOtherPeers) {
  // Two more peers: one the flood reaches, one the route to the origin
  // leaves through (skipped).
  auto other = socket_on(base::SocketAddr::loopback_v4(0));
  auto toward_origin = socket_on(base::SocketAddr::loopback_v4(0));
  ASSERT_TRUE(other && toward_origin);
  install_peer(0x0A, other->local_addr(), 0x1A, 1);
  install_peer(0x0B, toward_origin->local_addr(), 0x1B, 2);
  constexpr uint64_t kOrigin = 0x0C1;
  table().add_route(kOrigin, toward_origin->local_addr());

  feed(wire(pingwave_from(kOrigin, 1, 2, 3)));
  auto fwd = receive(other);
  ASSERT_TRUE(fwd);
  auto copy = inbound::decode_pingwave(fwd->first.span());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->hop_budget, 1);
  EXPECT_EQ(copy->hop_count, 4);
  EXPECT_FALSE(receive(toward_origin, base::Duration::from_millis(100)));
  EXPECT_FALSE(receive(peer_socket, base::Duration::from_millis(100))) << "not sent back to its source";
}

TEST_F(InboundDispatchTest, PingwavesThatMustNotBeTaken) {
  auto& graph = *node->routing->proximity;
  const auto received = [&] { return graph.stats().pingwaves_received; };
  const auto start = received();
  feed(wire(pingwave_from(0x0C2, 1, 3, 16)));          // travelled too far
  feed(wire(pingwave_from(node->node_id, 1, 3, 0)));   // our own
  feed(wire(pingwave_from(0x0C3, 1, 3, 0)), base::SocketAddr::v4({127, 0, 0, 1}, 5));  // not from a direct peer
  EXPECT_EQ(received(), start);
  EXPECT_FALSE(table().lookup(0x0C2));
  EXPECT_FALSE(table().lookup(0x0C3));
  feed(wire(pingwave_from(0x0C4, 1, 0, 15)));  // 15 hops is still taken
  EXPECT_EQ(table().lookup(0x0C4), peer_addr);
}

TEST_F(InboundDispatchTest, KeepalivesCompleteOnlyTheWaiterOfTheirPunch) {
  auto [tx, rx] = rt::oneshot<Keepalive>();
  node->traversal->keepalive_waiters.insert(
      peer_addr, KeepaliveWaiter{.expected_node_id = 42, .reply = std::make_shared<rt::OneshotSender<Keepalive>>(std::move(tx))});
  std::vector<uint8_t> ka(14);
  base::store_le<uint16_t>(ka.data(), 0x4850);
  base::store_le<uint64_t>(ka.data() + 2, 41);
  base::store_le<uint32_t>(ka.data() + 10, 9);
  feed(base::Bytes::copy_from(ka));
  EXPECT_TRUE(node->traversal->keepalive_waiters.contains(peer_addr));
  base::store_le<uint64_t>(ka.data() + 2, 42);
  feed(base::Bytes::copy_from(ka));
  EXPECT_FALSE(node->traversal->keepalive_waiters.contains(peer_addr));
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sender_node_id, 42u);
  EXPECT_EQ(got->reserved, 9u);
}

TEST_F(InboundDispatchTest, TheRunningReceiveLoopTakesPacketsOffTheSocket) {
  start(node);
  zav::testing::run_within(rt_, kBound, send_task(peer_socket, data_packet(1), node->socket->local_addr()));
  EXPECT_TRUE(eventually([&] { return queued(0) == 1; }));
  shutdown(node);
}

}  // namespace
}  // namespace zav::zura::testing
