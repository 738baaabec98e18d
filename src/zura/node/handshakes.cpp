#include "zura/node/handshakes.h"

#include <array>
#include <cstring>
#include <utility>

#include "base/byte_io.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "zura/node/detail/handshake.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/peer_transition.h"
#include "zura/node/routing.h"
#include "zura/node/sessions.h"
#include "zura/transport/noise_handshake.h"
#include "zura/transport/parsed_packet.h"
#include "zura/transport/routed_header.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {

bool deliver_handshake_reply(NodeSessions& sessions, const base::SocketAddr& from, base::Bytes payload) {
  auto waiter = sessions.handshake_waiters.remove(from);
  if (!waiter) return false;
  // A connect that gave up meanwhile no longer listens; the reply goes nowhere.
  if (*waiter) (void)(*waiter)->send(std::move(payload));
  return true;
}

namespace {

constexpr size_t kEphemeralSize = 32;
constexpr size_t kNodeIdSize = 8;

// Owns the registration until the reply is out: a reply that never left
// leaves the initiator without a session, so neither may this side keep one.
rt::Task<void> send_routed_reply(std::shared_ptr<ZavSocket> socket, base::Bytes datagram, base::SocketAddr to,
                                 PeerRegistrationGuard guard) {
  auto sent = co_await socket->send_to(datagram.span(), to);
  if (sent) guard.disarm();
}

// This node waited for the reply: its outcome goes to the waiting attempt
// (nowhere when the attempt is gone).
void complete_pending(PendingHandshake entry, const base::Bytes& message) {
  auto read = entry.noise.read_message(message.span());
  if (!read) {
    (void)entry.reply.send(base::fail(std::move(read.error())));
    return;
  }
  auto keys = std::move(entry.noise).into_session_keys();
  if (!keys) {
    (void)entry.reply.send(base::fail(std::move(keys.error())));
    return;
  }
  (void)entry.reply.send(std::move(*keys));
}

void respond(const ParsedPacket& packet, uint32_t source_low32, const base::SocketAddr& from,
             const DispatchCtx& ctx) {
  const auto prologue = detail::handshake_prologue(source_low32, ctx.node_id);
  auto hs = NoiseHandshake::responder_with_prologue(ctx.psk->span(), ctx.noise_static->private_key.span(), prologue);
  if (!hs) return;
  const base::Bytes& m1 = packet.payload;
  if (m1.size() < kEphemeralSize) return;
  std::array<uint8_t, kEphemeralSize> ephemeral{};
  std::memcpy(ephemeral.data(), m1.data(), kEphemeralSize);
  auto payload = hs->read_message(m1.span());
  if (!payload || payload->size() < kNodeIdSize) return;
  const uint64_t initiator = base::load_le<uint64_t>(payload->data());
  if (static_cast<uint32_t>(initiator) != source_low32) return;
  auto m2 = hs->write_message({});
  if (!m2) return;
  auto keys = std::move(*hs).into_session_keys();
  if (!keys) return;

  auto runtime = rt::Runtime::current();
  if (!runtime) return;
  const PeerStateCtx peer_ctx = PeerStateCtx::of(ctx);
  const base::Bytes reply =
      wrap_routed(RoutedHeader::outgoing(ctx.node_id, initiator), detail::handshake_packet(*m2).span());
  // Chosen before the commit, whose own route would otherwise always point
  // back at `from`.
  const base::SocketAddr next_hop = peer_ctx.table->lookup(initiator).value_or(from);

  auto committed = commit_peer_transition(peer_ctx, initiator, *keys, keys->remote_static, ephemeral, from);
  if (!committed) return;
  PeerRegistrationGuard guard(peer_ctx, initiator, from, committed->session_id, committed->route_version);
  rt::spawn(runtime->executor(), send_routed_reply(ctx.socket, reply, next_hop, std::move(guard))).detach();
}

}  // namespace

void handle_routed_handshake(const ParsedPacket& packet, uint32_t source_low32, const base::SocketAddr& from,
                             const DispatchCtx& ctx) {
  // Any routed handshake from the peer is taken as the reply while this
  // node waits for one, a crossing message 1 included (it fails to read and
  // both sides retry).
  if (auto entry = ctx.sessions->pending_handshakes.remove(uint64_t{source_low32})) {
    complete_pending(std::move(*entry), packet.payload);
    return;
  }
  respond(packet, source_low32, from, ctx);
}

}  // namespace zav::zura
