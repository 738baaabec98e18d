// Direct and routed handshakes between real nodes and test-driven peers on
// loopback addresses. A test peer is a bare socket whose side of the Noise
// handshake the test plays, so it can answer late, wrongly or not at all.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <cstring>
#include <vector>

#include "base/byte_io.h"
#include "node_fixture.h"
#include "rt/time.h"
#include "zura/capability/proximity.h"
#include "zura/node/detail/handshake.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/handshakes.h"
#include "zura/node/lifecycle.h"
#include "zura/node/routing.h"
#include "zura/node/sessions.h"
#include "zura/transport/failure_detector.h"
#include "zura/transport/packet_builder.h"
#include "zura/transport/parsed_packet.h"
#include "zura/transport/routed_header.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"
#include "zura/transport/session.h"
#include "zura/transport/zav_socket.h"
#include "test_util.h"

namespace zav::zura {
namespace {

using testing::eventually;
using testing::kBound;
using testing::loopback_config;
using testing::NodeTest;
using Millis = std::chrono::milliseconds;

base::SocketAddr on(uint8_t last, uint16_t port = 0) { return base::SocketAddr::v4({127, 0, 0, last}, port); }

std::string text_of(const base::Result<uint64_t, bus::AdapterError>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

rt::Task<std::shared_ptr<ZavSocket>> bind_raw(base::SocketAddr a) {
  auto s = co_await ZavSocket::with_config(a, 1 << 20, 1 << 20);
  EXPECT_TRUE(s.has_value());
  co_return s ? *s : nullptr;
}

rt::Task<std::optional<Datagram>> recv_raw(std::shared_ptr<ZavSocket> s, base::Duration within) {
  auto got = co_await rt::timeout(within, s->recv_from());
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

rt::Task<void> send_raw(std::shared_ptr<ZavSocket> s, base::Bytes d, base::SocketAddr to) {
  auto r = co_await s->send_to(d.span(), to);
  EXPECT_TRUE(r.has_value());
}

rt::Task<void> deliver_routed(base::Bytes inner, uint32_t source_low32, base::SocketAddr from,
                              std::shared_ptr<DispatchCtx> ctx) {
  auto packet = ParsedPacket::parse(std::move(inner), from);
  EXPECT_TRUE(packet.has_value());
  if (packet) handle_routed_handshake(*packet, source_low32, from, *ctx);
  co_return;
}

using testing::join;

base::Bytes message_of(const base::Bytes& handshake_packet) {
  auto p = ParsedPacket::parse(handshake_packet, on(1));
  EXPECT_TRUE(p && (p->header.flags & FLAG_HANDSHAKE));
  return p ? p->payload : base::Bytes();
}

// The test's side of a handshake, as initiator or responder.
struct PlayedResponder {
  StaticKeypair key = StaticKeypair::generate();
  uint64_t node_id = 0x7e57'0000'0000'0003;

  // Message 2 for `m1`, with the keys this side derives.
  std::optional<std::pair<base::Bytes, SessionKeys>> answer(const base::Bytes& m1, uint64_t initiator,
                                                            const base::SecretBytes<32>& psk) const {
    auto hs = NoiseHandshake::responder_with_prologue(psk.span(), key.private_key.span(),
                                                      detail::handshake_prologue(initiator, node_id));
    if (!hs || !hs->read_message(m1.span())) return std::nullopt;
    auto m2 = hs->write_message({});
    auto keys = std::move(*hs).into_session_keys();
    if (!m2 || !keys) return std::nullopt;
    return std::pair{detail::handshake_packet(*m2), std::move(*keys)};
  }
};

std::shared_ptr<DispatchCtx> dispatch_ctx_of(const ZuraNode& n) {
  auto c = std::make_shared<DispatchCtx>();
  c->node_id = n.node_id;
  c->psk = std::make_shared<const base::SecretBytes<32>>(n.config.psk);
  c->noise_static = std::make_shared<const StaticKeypair>(n.noise_static);
  c->socket = n.socket;
  c->sessions = n.sessions;
  c->routing = n.routing;
  c->org = n.org;
  c->session_timeout = n.config.session_timeout;
  return c;
}

class HandshakeTest : public NodeTest {
 protected:
  static ZuraNodeConfig config_on(uint8_t last, Millis timeout = Millis(500), uint64_t retries = 3) {
    auto c = loopback_config();
    c.bind_addr = on(last);
    c.handshake_timeout = base::Duration::from_millis(static_cast<uint64_t>(timeout.count()));
    c.handshake_retries = retries;
    return c;
  }
  std::shared_ptr<ZuraNode> node_on(uint8_t last, Millis timeout = Millis(500), uint64_t retries = 3) {
    return build(config_on(last, timeout, retries));
  }
  template <class T>
  T run(rt::Task<T> t) {
    return zav::testing::run_within(rt_, kBound, std::move(t));
  }
  template <class T>
  rt::TaskHandle<T> spawn(rt::Task<T> t) {
    return rt::spawn(rt_, std::move(t));
  }
  template <class T>
  T finish(rt::TaskHandle<T>& h) {
    auto r = run(join(&h));
    if (!r) {
      ADD_FAILURE() << "task ended without an outcome";
      throw std::runtime_error("join failed");
    }
    return std::move(*r);
  }
  std::shared_ptr<ZavSocket> raw(uint8_t last) { return run(bind_raw(on(last))); }
  std::optional<Datagram> recv(const std::shared_ptr<ZavSocket>& s, Millis within = Millis(5000)) {
    return run(recv_raw(s, base::Duration::from_millis(static_cast<uint64_t>(within.count()))));
  }
  // Every datagram that arrives until a quiet `quiet` passes.
  std::vector<Datagram> drain(const std::shared_ptr<ZavSocket>& s, Millis quiet = Millis(300)) {
    std::vector<Datagram> out;
    while (auto d = recv(s, quiet)) out.push_back(std::move(*d));
    return out;
  }
  void send(const std::shared_ptr<ZavSocket>& s, base::Bytes d, base::SocketAddr to) {
    run(send_raw(s, std::move(d), to));
  }
};

uint64_t session_of(const ZuraNode& n, uint64_t peer) {
  return n.sessions->peers.read(peer, [](const PeerInfo& p) { return p.session->session_id(); }).value_or(0);
}

ProximityNodeId graph_id(uint64_t id) {
  ProximityNodeId g{};
  base::store_le<uint64_t>(g.data(), id);
  return g;
}

TEST_F(HandshakeTest, ConnectAndAcceptBeforeStartInstallOneSessionOnEachEnd) {
  auto a = node_on(1), b = node_on(2);
  ASSERT_TRUE(a && b);
  auto accepting = spawn(b->accept(a->node_id));
  ASSERT_TRUE(eventually([&] { return b->lifecycle->pending_accepts.load() == 1; }));
  auto connected = run(a->connect(b->socket->local_addr(), b->noise_static.public_key, b->node_id));
  ASSERT_TRUE(connected) << connected.error().to_string();
  EXPECT_EQ(*connected, b->node_id);
  auto accepted = finish(accepting);
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  EXPECT_EQ(accepted->first, a->socket->local_addr());
  EXPECT_EQ(accepted->second, a->node_id);
  EXPECT_EQ(b->lifecycle->pending_accepts.load(), 0u);

  const uint64_t sid = session_of(*a, b->node_id);
  EXPECT_NE(sid, 0u);
  EXPECT_EQ(session_of(*b, a->node_id), sid) << "both ends derive one session id";
  for (auto [self, peer] : {std::pair{a, b}, std::pair{b, a}}) {
    auto info = self->sessions->peers.get(peer->node_id);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->direct);
    EXPECT_EQ(info->addr, peer->socket->local_addr());
    EXPECT_EQ(self->sessions->addr_to_node.get(peer->socket->local_addr()), peer->node_id);
    EXPECT_EQ(self->sessions->session_to_node.get(sid), peer->node_id);
    EXPECT_EQ(self->routing->router->routing_table()->lookup(peer->node_id), peer->socket->local_addr());
    EXPECT_TRUE(self->routing->proximity->get_node(graph_id(peer->node_id)));
    EXPECT_TRUE(self->routing->failure_detector->status(peer->node_id));
  }
  // Only the initiator learns the peer's static key.
  EXPECT_EQ(a->sessions->peers.get(b->node_id)->static_key, b->noise_static.public_key);
  EXPECT_EQ(b->sessions->peers.get(a->node_id)->static_key, (std::array<uint8_t, 32>{}));
}

TEST_F(HandshakeTest, AcceptAndStartExcludeEachOther) {
  auto a = node_on(1), b = node_on(2);
  ASSERT_TRUE(a && b);
  auto accepting = spawn(b->accept(a->node_id));
  ASSERT_TRUE(eventually([&] { return b->lifecycle->pending_accepts.load() == 1; }));
  start(b);
  EXPECT_FALSE(b->lifecycle->started.load()) << "start backs off while an accept reads the socket";
  ASSERT_TRUE(run(a->connect(b->socket->local_addr(), b->noise_static.public_key, b->node_id)));
  ASSERT_TRUE(finish(accepting));
  start(b);
  EXPECT_TRUE(b->lifecycle->started.load());

  auto late = run(b->accept(a->node_id));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(),
            "fatal error: Zura::accept called after start() \xe2\x80\x94 the dispatch loop is already consuming "
            "inbound packets and would race the responder handshake. Call accept() for every peer BEFORE "
            "invoking start().");
  EXPECT_EQ(b->lifecycle->pending_accepts.load(), 0u);
  shutdown(b);
}

// Before start the connecting node reads its socket itself and must skip
// everything that is not the reply from the address it called.
TEST_F(HandshakeTest, ConnectBeforeStartSkipsEverythingButTheReply) {
  auto a = node_on(1);
  auto peer = raw(3), stranger = raw(4);
  ASSERT_TRUE(a && peer && stranger);
  PlayedResponder played;
  auto connecting = spawn(a->connect(peer->local_addr(), played.key.public_key, played.node_id));
  auto m1 = recv(peer);
  ASSERT_TRUE(m1);
  auto reply = played.answer(message_of(m1->first), a->node_id, a->config.psk);
  ASSERT_TRUE(reply);

  PacketBuilder zero(std::array<uint8_t, 32>{});
  const std::vector<base::Bytes> events{base::Bytes::copy_from(std::string_view("x"))};
  send(stranger, reply->first, a->socket->local_addr());                          // right reply, wrong source
  send(peer, base::Bytes::copy_from(std::string_view("short")), a->socket->local_addr());  // no packet
  send(peer, zero.build(1, 1, events, 0), a->socket->local_addr());                // packet, no handshake flag
  send(peer, reply->first, a->socket->local_addr());

  auto r = finish(connecting);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(session_of(*a, played.node_id), reply->second.session_id);
}

// One attempt per configured retry (at least one), each a fresh handshake,
// and the last attempt's error.
TEST_F(HandshakeTest, UnansweredConnectMakesItsAttemptsAndTimesOut) {
  for (uint64_t retries : {0u, 1u, 3u}) {
    SCOPED_TRACE(retries);
    auto a = build(config_on(1, Millis(100), retries));
    auto silent = raw(3);
    ASSERT_TRUE(a && silent);
    auto r = run(a->connect(silent->local_addr(), StaticKeypair::generate().public_key, 99));
    EXPECT_EQ(text_of(r), "connection error: handshake timeout");
    auto sent = drain(silent);
    ASSERT_EQ(sent.size(), std::max<uint64_t>(retries, 1));
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_FALSE(sent[i].first == sent[0].first);
    EXPECT_FALSE(a->sessions->peers.contains(99));
  }
}

TEST_F(HandshakeTest, AStartedNodeAnswersNoDirectHandshake) {
  auto a = node_on(1, Millis(150), 2), b = node_on(2);
  ASSERT_TRUE(a && b);
  start(b);
  auto r = run(a->connect(b->socket->local_addr(), b->noise_static.public_key, b->node_id));
  EXPECT_EQ(text_of(r), "connection error: handshake timeout");
  EXPECT_FALSE(b->sessions->peers.contains(a->node_id));
  shutdown(b);
}

// Only the low 32 bits of each id enter the prologue; a mismatch there, or
// another mesh key, fails the responder's read and times the initiator out.
TEST_F(HandshakeTest, PrologueAndKeyMismatches) {
  struct Row {
    const char* what;
    uint64_t accept_as_xor;  // applied to the initiator's id given to accept
    bool other_psk;
    bool succeeds;
  };
  const Row rows[] = {
      {"ids differ in the upper 32 bits only", 0xABCD'0000'0000'0000, false, true},
      {"ids differ in the low 32 bits", 1, false, false},
      {"other mesh key", 0, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto a = node_on(1, Millis(200), 3);
    auto cb = config_on(2, Millis(3000), 3);
    if (row.other_psk) {
      std::array<uint8_t, 32> other{};
      other.fill(0x33);
      cb.psk = base::SecretBytes<32>(other);
    }
    auto b = build(cb);
    ASSERT_TRUE(a && b);
    auto accepting = spawn(b->accept(a->node_id ^ row.accept_as_xor));
    auto r = run(a->connect(b->socket->local_addr(), b->noise_static.public_key, b->node_id));
    auto accepted = finish(accepting);
    if (row.succeeds) {
      EXPECT_TRUE(r) << text_of(r);
      EXPECT_TRUE(accepted);
      EXPECT_EQ(session_of(*b, a->node_id ^ row.accept_as_xor), session_of(*a, b->node_id));
    } else {
      EXPECT_EQ(text_of(r), "connection error: handshake timeout");
      ASSERT_FALSE(accepted);
      EXPECT_TRUE(accepted.error().to_string().starts_with("connection error: read_message failed: "))
          << accepted.error().to_string();
      EXPECT_TRUE(b->sessions->peers.empty());
    }
  }
}

// After start the receive loop hands replies to the waiter registered for
// the address; a second connect to that address replaces the first's.
TEST_F(HandshakeTest, ConnectAfterStartWaitsForTheReceiveLoop) {
  // Long enough that the first connect is still waiting when the second
  // replaces its waiter, even on a loaded two-core machine.
  auto a = node_on(1, Millis(6000), 1);
  auto peer = raw(3);
  ASSERT_TRUE(a && peer);
  start(a);
  PlayedResponder played;
  EXPECT_FALSE(deliver_handshake_reply(*a->sessions, peer->local_addr(), base::Bytes())) << "nobody waits";

  auto connecting = spawn(a->connect(peer->local_addr(), played.key.public_key, played.node_id));
  auto m1 = recv(peer);
  ASSERT_TRUE(m1);
  auto reply = played.answer(message_of(m1->first), a->node_id, a->config.psk);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(deliver_handshake_reply(*a->sessions, peer->local_addr(), message_of(reply->first)));
  auto r = finish(connecting);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(session_of(*a, played.node_id), reply->second.session_id);
  EXPECT_TRUE(a->sessions->handshake_waiters.empty());

  auto first = spawn(a->connect(peer->local_addr(), played.key.public_key, played.node_id + 1));
  ASSERT_TRUE(recv(peer));
  auto second = spawn(a->connect(peer->local_addr(), played.key.public_key, played.node_id + 2));
  ASSERT_TRUE(recv(peer));
  // One waiter per address: one of the two loses it, the other times out.
  std::multiset<std::string> texts{text_of(finish(first)), text_of(finish(second))};
  EXPECT_EQ(texts, (std::multiset<std::string>{"connection error: handshake channel dropped",
                                                "connection error: handshake timeout"}));
  EXPECT_TRUE(a->sessions->handshake_waiters.empty());
  shutdown(a);
}

// ---- routed handshakes ----

struct RoutedDatagram {
  RoutedHeader header;
  ParsedPacket inner;
};

std::optional<RoutedDatagram> routed_of(const Datagram& d) {
  auto h = RoutedHeader::read(d.first.span());
  if (!h || d.first.size() < RoutedHeader::kSize) return std::nullopt;
  auto p = ParsedPacket::parse(d.first.slice(RoutedHeader::kSize), d.second);
  if (!p) return std::nullopt;
  return RoutedDatagram{*h, std::move(*p)};
}

TEST_F(HandshakeTest, RoutedMessageOneLayoutAndOneAttemptPerPeer) {
  auto a = node_on(1, Millis(2000), 1);
  auto relay = raw(3);
  ASSERT_TRUE(a && relay);
  const uint64_t peer = 0x0123'4567'89AB'CDEF;
  auto first = spawn(a->try_connect_via_once(relay->local_addr(), StaticKeypair::generate().public_key, peer));
  auto got = recv(relay);
  ASSERT_TRUE(got);
  const auto& bytes = got->first;
  ASSERT_GE(bytes.size(), 86u);
  const uint8_t expected_head[] = {0x52, 0x54, 16, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes.data(), expected_head, sizeof expected_head), 0);
  EXPECT_EQ(base::load_le<uint32_t>(bytes.data() + 6), static_cast<uint32_t>(a->node_id));
  EXPECT_EQ(base::load_le<uint64_t>(bytes.data() + 10), peer);
  auto inner = ParsedPacket::parse(bytes.slice(18), got->second);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->header.flags, FLAG_HANDSHAKE);
  EXPECT_EQ(inner->header.session_id, 0u);
  EXPECT_EQ(inner->header.stream_id, 0u);
  EXPECT_EQ(inner->payload.size(), 32u + 8u + 16u) << "ephemeral key, sealed 8-byte node id";

  // Same low 32 bits: refused while the first is in flight.
  const uint64_t twin = peer ^ 0xFFFF'0000'0000'0000;
  auto refused = run(a->try_connect_via_once(relay->local_addr(), StaticKeypair::generate().public_key, twin));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "connection error: connect_via: handshake already in flight for peer 0xfedc456789abcdef");

  // Abandoning the attempt frees its slot.
  first.abort();
  (void)run(join(&first));
  EXPECT_TRUE(a->sessions->pending_handshakes.empty());
}

TEST_F(HandshakeTest, ConnectViaSilentRelayRetriesThenTimesOut) {
  for (uint64_t retries : {0u, 3u}) {
    SCOPED_TRACE(retries);
    auto a = build(config_on(1, Millis(100), retries));
    auto relay = raw(3);
    ASSERT_TRUE(a && relay);
    auto r = run(a->connect_via(relay->local_addr(), StaticKeypair::generate().public_key, 42));
    EXPECT_EQ(text_of(r), "connection error: handshake timeout");
    EXPECT_EQ(drain(relay).size(), std::max<uint64_t>(retries, 1));
    EXPECT_TRUE(a->sessions->pending_handshakes.empty());
    EXPECT_FALSE(a->sessions->peers.contains(42));
  }
}

// The test plays the initiator of a routed handshake and hands message 1
// to the responder as the receive loop would.
class RoutedResponderTest : public HandshakeTest {
 protected:
  void SetUp() override {
    b_ = node_on(2);
    relay_ = raw(3);
    ASSERT_TRUE(b_ && relay_);
    ctx_ = dispatch_ctx_of(*b_);
  }

  struct Initiator {
    NoiseHandshake hs;
    base::Bytes packet;  // handshake packet of message 1
  };
  std::optional<Initiator> initiate(uint64_t initiator, std::span<const uint8_t> payload,
                                    const base::SecretBytes<32>& psk) {
    auto hs = NoiseHandshake::initiator_with_prologue(psk.span(), b_->noise_static.public_key,
                                                      detail::handshake_prologue(initiator, b_->node_id));
    if (!hs) return std::nullopt;
    auto m1 = hs->write_message(payload);
    if (!m1) return std::nullopt;
    return Initiator{std::move(*hs), detail::handshake_packet(*m1)};
  }
  std::optional<Initiator> initiate(uint64_t initiator) {
    std::array<uint8_t, 8> id{};
    base::store_le<uint64_t>(id.data(), initiator);
    return initiate(initiator, id, b_->config.psk);
  }
  void hand_over(const base::Bytes& packet, uint32_t source_low32) {
    run(deliver_routed(packet, source_low32, relay_->local_addr(), ctx_));
  }

  std::shared_ptr<ZuraNode> b_;
  std::shared_ptr<ZavSocket> relay_;
  std::shared_ptr<DispatchCtx> ctx_;
};

TEST_F(RoutedResponderTest, AnswersThroughTheRelayAndCommitsTheSession) {
  const uint64_t initiator = 0x00AA'0000'1234'5678;
  auto init = initiate(initiator);
  ASSERT_TRUE(init);
  hand_over(init->packet, static_cast<uint32_t>(initiator));

  auto got = recv(relay_);
  ASSERT_TRUE(got);
  auto reply = routed_of(*got);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header, RoutedHeader::outgoing(b_->node_id, initiator));
  EXPECT_EQ(reply->inner.header.flags, FLAG_HANDSHAKE);
  ASSERT_TRUE(init->hs.read_message(reply->inner.payload.span()));
  auto keys = std::move(init->hs).into_session_keys();
  ASSERT_TRUE(keys);

  auto info = b_->sessions->peers.get(initiator);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->session->session_id(), keys->session_id);
  EXPECT_FALSE(info->direct);
  EXPECT_EQ(info->addr, relay_->local_addr());
  EXPECT_EQ(info->handshake_ephemeral.has_value(), true);
  EXPECT_EQ(b_->routing->router->routing_table()->lookup(initiator), relay_->local_addr());

  // The same message 1 again is the same handshake: no second commit, no reply.
  hand_over(init->packet, static_cast<uint32_t>(initiator));
  EXPECT_EQ(session_of(*b_, initiator), keys->session_id);
}

// Refused message 1s are dropped without a reply or any state; the reply to
// the good one that follows is the first datagram the relay sees.
TEST_F(RoutedResponderTest, DropsMalformedOrMismatchedHandshakesSilently) {
  const uint64_t initiator = 0x5555'0000'0000'0777;
  std::array<uint8_t, 4> short_id{};
  std::array<uint8_t, 8> other_id{};
  base::store_le<uint64_t>(other_id.data(), initiator + 1);
  std::array<uint8_t, 32> other_psk{};
  other_psk.fill(0x11);

  auto short_payload = initiate(initiator, short_id, b_->config.psk);
  auto wrong_id = initiate(initiator, other_id, b_->config.psk);
  auto wrong_psk = initiate(initiator, other_id, base::SecretBytes<32>(other_psk));
  ASSERT_TRUE(short_payload && wrong_id && wrong_psk);
  hand_over(detail::handshake_packet(std::vector<uint8_t>(31, 7)), static_cast<uint32_t>(initiator));
  hand_over(short_payload->packet, static_cast<uint32_t>(initiator));
  hand_over(wrong_id->packet, static_cast<uint32_t>(initiator));
  hand_over(wrong_psk->packet, static_cast<uint32_t>(initiator));
  EXPECT_TRUE(b_->sessions->peers.empty());
  EXPECT_EQ(b_->sessions->session_routing.publications(), 0u);

  auto good = initiate(initiator);
  ASSERT_TRUE(good);
  hand_over(good->packet, static_cast<uint32_t>(initiator));
  auto got = recv(relay_);
  ASSERT_TRUE(got);
  auto reply = routed_of(*got);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(good->hs.read_message(reply->inner.payload.span())) << "the first reply answers the good handshake";
}

TEST_F(RoutedResponderTest, RepliesAlongTheRouteTowardTheInitiator) {
  const uint64_t initiator = 0x6666;
  auto via = raw(4);
  ASSERT_TRUE(via);
  b_->routing->router->routing_table()->add_route(initiator, via->local_addr());
  auto init = initiate(initiator);
  ASSERT_TRUE(init);
  hand_over(init->packet, static_cast<uint32_t>(initiator));
  auto got = recv(via);
  ASSERT_TRUE(got);
  EXPECT_TRUE(routed_of(*got));
  EXPECT_FALSE(recv(relay_, Millis(100))) << "not back through the relay it came through";
}

// A reply that cannot leave leaves the initiator without a session, so
// this side keeps none either.
TEST_F(RoutedResponderTest, AReplyThatFailsToLeaveUndoesTheRegistration) {
  const uint64_t initiator = 0x7777;
  auto unreachable = base::SocketAddr::parse("[::1]:9");
  ASSERT_TRUE(unreachable);
  b_->routing->router->routing_table()->add_route(initiator, *unreachable);  // no IPv6 on this socket
  auto init = initiate(initiator);
  ASSERT_TRUE(init);
  hand_over(init->packet, static_cast<uint32_t>(initiator));
  EXPECT_TRUE(eventually([&] { return b_->sessions->session_routing.publications() == 2; }))
      << "committed, then undone";
  EXPECT_FALSE(b_->sessions->peers.contains(initiator));
  EXPECT_TRUE(eventually([&] { return b_->sessions->session_to_node.empty(); }));
  EXPECT_FALSE(b_->sessions->node_to_addr->contains(initiator));
}

// While this node waits for a routed reply from a peer, whatever routed
// handshake that peer sends is taken as the reply.
TEST_F(RoutedResponderTest, APendingAttemptTakesTheNextRoutedHandshakeAsItsReply) {
  const uint64_t peer = 0x0BAD'0000'0000'0BAD;
  auto attempt = spawn(b_->try_connect_via_once(relay_->local_addr(), StaticKeypair::generate().public_key, peer));
  ASSERT_TRUE(recv(relay_));
  auto crossing = initiate(peer);  // a message 1 of the other direction, not a reply
  ASSERT_TRUE(crossing);
  hand_over(crossing->packet, static_cast<uint32_t>(peer));
  auto r = finish(attempt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("fatal error: handshake failed: ")) << r.error().to_string();
  EXPECT_TRUE(b_->sessions->pending_handshakes.empty());
  EXPECT_FALSE(b_->sessions->peers.contains(peer));
}

}  // namespace
}  // namespace zav::zura
