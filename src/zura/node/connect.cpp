// Direct handshakes: connect as initiator, accept as responder, and the
// completion both share.
#include <chrono>
#include <cstring>
#include <utility>

#include "base/byte_io.h"
#include "base/clock.h"
#include "rt/oneshot.h"
#include "rt/time.h"
#include "zura/capability/proximity.h"
#include "zura/node/detail/handshake.h"
#include "zura/node/lifecycle.h"
#include "zura/node/routing.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"
#include "zura/transport/failure_detector.h"
#include "zura/transport/packet_builder.h"
#include "zura/transport/parsed_packet.h"
#include "zura/transport/session.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {

namespace detail {

Prologue handshake_prologue(uint64_t initiator, uint64_t responder) {
  Prologue p{};
  std::memcpy(p.data(), kHandshakeLabel.data(), kHandshakeLabel.size());
  base::store_le<uint64_t>(p.data() + 16, initiator & 0xFFFF'FFFFu);
  base::store_le<uint64_t>(p.data() + 24, responder & 0xFFFF'FFFFu);
  return p;
}

base::Bytes handshake_packet(std::span<const uint8_t> message) {
  static constexpr std::array<uint8_t, 32> kZeroKey{};
  PacketBuilder builder(kZeroKey);
  return builder.build_handshake(message);
}

}  // namespace detail

namespace {

using bus::AdapterError;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAcceptAfterStart =
    "Zura::accept called after start() \xe2\x80\x94 the dispatch loop is already consuming inbound packets and "
    "would race the responder handshake. Call accept() for every peer BEFORE invoking start().";

struct HandshakeMessage {
  base::Bytes message;
  base::SocketAddr from;
};

base::Duration until(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return base::Duration::zero();
  return base::Duration::from_nanos(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count()));
}

// Reads the node socket (before start only) until a handshake packet comes
// from `only_from` (from anyone when absent) or `deadline` passes. Every
// other datagram is read and dropped.
rt::Task<base::Result<HandshakeMessage, AdapterError>> receive_handshake(std::shared_ptr<ZavSocket> socket,
                                                                         std::optional<base::SocketAddr> only_from,
                                                                         Clock::time_point deadline) {
  PacketReceiver receiver(std::move(socket));
  for (;;) {
    const base::Duration left = until(deadline);
    if (left.is_zero()) co_return base::fail(AdapterError::connection("handshake timeout"));
    auto got = co_await rt::timeout(left, receiver.recv());
    if (!got) co_return base::fail(AdapterError::connection("handshake timeout"));
    if (!*got) co_return base::fail(AdapterError::connection("recv failed: " + got->error().message()));
    auto& [bytes, src] = **got;
    if (only_from && src != *only_from) continue;
    auto packet = ParsedPacket::parse(std::move(bytes), src);
    if (!packet || (packet->header.flags & FLAG_HANDSHAKE) == 0) continue;
    co_return HandshakeMessage{packet->payload, src};
  }
}

// Removes the reply waiter under `addr` only while it is still this
// connect's: a later connect to the same address owns its own.
void forget_waiter(NodeSessions& s, const base::SocketAddr& addr,
                   const std::weak_ptr<rt::OneshotSender<base::Bytes>>& mine) {
  (void)s.handshake_waiters.remove_if(addr, [&](const std::shared_ptr<rt::OneshotSender<base::Bytes>>& w) {
    return w && w == mine.lock();
  });
}

// After start: the receive loop hands over the reply through a waiter
// registered before the send, so a fast reply is not missed.
rt::Task<base::Result<base::Bytes, AdapterError>> exchange_via_waiter(std::shared_ptr<ZuraNode> self,
                                                                      base::Bytes packet,
                                                                      base::SocketAddr peer_addr) {
  auto [tx, rx] = rt::oneshot<base::Bytes>();
  std::weak_ptr<rt::OneshotSender<base::Bytes>> mine;
  {
    auto sender = std::make_shared<rt::OneshotSender<base::Bytes>>(std::move(tx));
    mine = sender;
    // Only the map holds the sender, so a replacement closes this wait.
    self->sessions->handshake_waiters.insert_or_assign(peer_addr, std::move(sender));
  }
  auto sent = co_await self->socket->send_to(packet.span(), peer_addr);
  if (!sent) {
    forget_waiter(*self->sessions, peer_addr, mine);
    co_return base::fail(AdapterError::connection("send failed: " + sent.error().message()));
  }
  auto got = co_await rt::timeout(self->config.handshake_timeout, rx.recv());
  if (!got) {
    forget_waiter(*self->sessions, peer_addr, mine);
    co_return base::fail(AdapterError::connection("handshake timeout"));
  }
  if (!*got) {
    forget_waiter(*self->sessions, peer_addr, mine);
    co_return base::fail(AdapterError::connection("handshake channel dropped"));
  }
  co_return std::move(**got);
}

rt::Task<base::Result<base::Bytes, AdapterError>> exchange_on_socket(std::shared_ptr<ZuraNode> self,
                                                                     base::Bytes packet,
                                                                     base::SocketAddr peer_addr) {
  auto sent = co_await self->socket->send_to(packet.span(), peer_addr);
  if (!sent) co_return base::fail(AdapterError::connection("send failed: " + sent.error().message()));
  const auto deadline = Clock::now() + self->config.handshake_timeout.to_chrono();
  auto got = co_await receive_handshake(self->socket, peer_addr, deadline);
  if (!got) co_return base::fail(std::move(got.error()));
  co_return std::move(got->message);
}

rt::Task<base::Result<SessionKeys, AdapterError>> try_handshake_initiator(std::shared_ptr<ZuraNode> self,
                                                                          base::SocketAddr peer_addr,
                                                                          std::array<uint8_t, 32> peer_key,
                                                                          uint64_t peer_node_id) {
  const auto prologue = detail::handshake_prologue(self->node_id, peer_node_id);
  auto hs = NoiseHandshake::initiator_with_prologue(self->config.psk.span(), peer_key, prologue);
  if (!hs) co_return base::fail(AdapterError::fatal("handshake init failed: " + hs.error().to_string()));
  auto m1 = hs->write_message({});
  if (!m1) co_return base::fail(AdapterError::connection("write_message failed: " + m1.error().to_string()));
  base::Bytes packet = detail::handshake_packet(*m1);

  // Read at every attempt, so one call may start before start and finish
  // after it.
  const bool started = self->lifecycle->started.load(std::memory_order_seq_cst);
  base::Result<base::Bytes, AdapterError> m2 = base::Bytes();
  if (started) {
    m2 = co_await exchange_via_waiter(self, packet, peer_addr);
  } else {
    m2 = co_await exchange_on_socket(self, packet, peer_addr);
  }
  if (!m2) co_return base::fail(std::move(m2.error()));

  auto payload = hs->read_message(m2->span());
  if (!payload) co_return base::fail(AdapterError::connection("read_message failed: " + payload.error().to_string()));
  auto keys = std::move(*hs).into_session_keys();
  if (!keys) co_return base::fail(AdapterError::fatal("key extraction failed: " + keys.error().to_string()));
  co_return std::move(*keys);
}

struct Accepted {
  SessionKeys keys;
  base::SocketAddr from;
};

rt::Task<base::Result<Accepted, AdapterError>> try_handshake_responder(std::shared_ptr<ZuraNode> self,
                                                                       uint64_t peer_node_id) {
  const auto deadline = Clock::now() + self->config.handshake_timeout.to_chrono();
  auto m1 = co_await receive_handshake(self->socket, std::nullopt, deadline);
  if (!m1) co_return base::fail(std::move(m1.error()));

  const auto prologue = detail::handshake_prologue(peer_node_id, self->node_id);
  auto hs = NoiseHandshake::responder_with_prologue(self->config.psk.span(), self->noise_static.private_key.span(),
                                                    prologue);
  if (!hs) co_return base::fail(AdapterError::fatal("handshake init failed: " + hs.error().to_string()));
  auto payload = hs->read_message(m1->message.span());
  if (!payload) co_return base::fail(AdapterError::connection("read_message failed: " + payload.error().to_string()));
  auto m2 = hs->write_message({});
  if (!m2) co_return base::fail(AdapterError::connection("write_message failed: " + m2.error().to_string()));
  base::Bytes packet = detail::handshake_packet(*m2);
  auto sent = co_await self->socket->send_to(packet.span(), m1->from);
  if (!sent) co_return base::fail(AdapterError::connection("send failed: " + sent.error().message()));
  auto keys = std::move(*hs).into_session_keys();
  if (!keys) co_return base::fail(AdapterError::fatal("key extraction failed: " + keys.error().to_string()));
  co_return Accepted{std::move(*keys), m1->from};
}

ProximityNodeId graph_id_of(uint64_t node_id) {
  ProximityNodeId id{};
  base::store_le<uint64_t>(id.data(), node_id);
  return id;
}

// The completion shared by connect and accept, after the session is
// installed: the peer enters the proximity graph and the failure detector
// as a direct neighbour, then learns this node's announcement.
rt::Task<void> complete_direct(std::shared_ptr<ZuraNode> self, uint64_t peer, base::SocketAddr addr,
                               uint64_t incarnation) {
  Pingwave pw;
  pw.origin = graph_id_of(peer);
  pw.sequence = 0;
  pw.timestamp_us = base::wall_now_us();
  pw.capability_hash = 0;
  pw.hop_budget = 1;
  pw.hop_count = 0;
  (void)self->routing->proximity->admit_pingwave_from(pw, graph_id_of(peer), addr);
  self->routing->failure_detector->heartbeat_for_incarnation(peer, addr, incarnation);
  co_await self->push_local_announcement(peer);
  self->emit_event_pingwave(true);
}

// Holds off start for as long as an accept runs.
class AcceptInFlight {
 public:
  explicit AcceptInFlight(std::shared_ptr<NodeLifecycle> lc) : lc_(std::move(lc)) {
    lc_->pending_accepts.fetch_add(1, std::memory_order_seq_cst);
  }
  ~AcceptInFlight() { lc_->pending_accepts.fetch_sub(1, std::memory_order_seq_cst); }
  AcceptInFlight(const AcceptInFlight&) = delete;
  AcceptInFlight& operator=(const AcceptInFlight&) = delete;

 private:
  std::shared_ptr<NodeLifecycle> lc_;
};

}  // namespace

rt::Task<base::Result<uint64_t, AdapterError>> ZuraNode::connect(base::SocketAddr peer_addr,
                                                                 std::array<uint8_t, 32> peer_public_key,
                                                                 uint64_t peer_node_id) {
  auto self = shared_from_this();
  std::optional<SessionKeys> keys;
  for (uint64_t attempt = 1;; ++attempt) {
    auto r = co_await try_handshake_initiator(self, peer_addr, peer_public_key, peer_node_id);
    if (r) {
      keys.emplace(std::move(*r));
      break;
    }
    if (attempt >= self->config.handshake_retries) co_return base::fail(std::move(r.error()));
    co_await rt::sleep(detail::retry_pause(attempt));
  }
  (void)self->install_peer_transition(peer_node_id, PeerPath::direct(peer_addr), *keys, false, 0);
  const uint64_t incarnation =
      self->sessions->peers.read(peer_node_id, [](const PeerInfo& p) { return p.session ? p.session->session_id() : 0; })
          .value_or(0);
  co_await complete_direct(self, peer_node_id, peer_addr, incarnation);
  co_return peer_node_id;
}

rt::Task<base::Result<std::pair<base::SocketAddr, uint64_t>, AdapterError>> ZuraNode::accept(uint64_t peer_node_id) {
  auto self = shared_from_this();
  // Counted before the flag is read; start sets the flag before it reads
  // the count, so one of the two always sees the other.
  AcceptInFlight in_flight(self->lifecycle);
  if (self->lifecycle->started.load(std::memory_order_seq_cst)) {
    co_return base::fail(AdapterError::fatal(std::string(kAcceptAfterStart)));
  }
  std::optional<Accepted> done;
  for (uint64_t attempt = 1;; ++attempt) {
    auto r = co_await try_handshake_responder(self, peer_node_id);
    if (r) {
      done.emplace(std::move(*r));
      break;
    }
    if (attempt >= self->config.handshake_retries) co_return base::fail(std::move(r.error()));
    co_await rt::sleep(detail::retry_pause(attempt));
  }
  const auto installed = self->install_peer_transition(peer_node_id, PeerPath::direct(done->from), done->keys, false, 0);
  co_await complete_direct(self, peer_node_id, done->from, installed.installed ? installed.session_id : 0);
  co_return std::pair{done->from, peer_node_id};
}

InstallOutcome ZuraNode::install_peer_transition(uint64_t peer_node_id, const PeerPath& path, const SessionKeys& keys,
                                                 bool only_if_current, uint64_t expected_session_id) {
  return zura::install_peer_transition(PeerStateCtx::of(*this), peer_node_id, path, keys, only_if_current,
                                       expected_session_id);
}



}  // namespace zav::zura
