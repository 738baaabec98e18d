// Relayed connect: the direct handshake carried inside routed headers,
// replies matched by the peer's node id instead of the reply's address.
#include <fmt/format.h>

#include <utility>

#include "base/byte_io.h"
#include "rt/oneshot.h"
#include "rt/time.h"
#include "zura/node/detail/handshake.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"
#include "zura/transport/routed_header.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {

namespace {

using bus::AdapterError;

uint64_t low32(uint64_t id) { return id & 0xFFFF'FFFFu; }

// The attempt's slot in the pending table, freed on every way out of the
// attempt (its caller abandoning it included), unless the receive loop took
// it first or a newer attempt holds the slot by then.
class PendingSlot {
 public:
  PendingSlot(std::shared_ptr<NodeSessions> s, uint64_t key, uint64_t request_id)
      : s_(std::move(s)), key_(key), request_id_(request_id) {}
  ~PendingSlot() {
    const uint64_t rid = request_id_;
    (void)s_->pending_handshakes.remove_if(key_, [rid](const PendingHandshake& p) { return p.request_id == rid; });
  }
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;

 private:
  std::shared_ptr<NodeSessions> s_;
  uint64_t key_;
  uint64_t request_id_;
};

}  // namespace

rt::Task<base::Result<SessionKeys, AdapterError>> ZuraNode::try_connect_via_once(
    base::SocketAddr relay_addr, std::array<uint8_t, 32> peer_public_key, uint64_t peer_node_id) {
  auto self = shared_from_this();
  const auto prologue = detail::handshake_prologue(self->node_id, peer_node_id);
  auto hs = NoiseHandshake::initiator_with_prologue(self->config.psk.span(), peer_public_key, prologue);
  if (!hs) co_return base::fail(AdapterError::fatal("handshake init failed: " + hs.error().to_string()));
  std::array<uint8_t, 8> own_id{};
  base::store_le<uint64_t>(own_id.data(), self->node_id);
  auto m1 = hs->write_message(own_id);
  if (!m1) co_return base::fail(AdapterError::connection("write_message failed: " + m1.error().to_string()));

  auto channel = rt::oneshot<RoutedHandshakeOutcome>();
  rt::OneshotSender<RoutedHandshakeOutcome> tx = std::move(channel.first);
  rt::OneshotReceiver<RoutedHandshakeOutcome> rx = std::move(channel.second);
  const uint64_t key = low32(peer_node_id);
  const uint64_t request_id = self->sessions->next_handshake_request.fetch_add(1, std::memory_order_relaxed);
  // The in-flight check and the insert are one step under the shard lock.
  const bool inserted = self->sessions->pending_handshakes.compute(key, [&](std::optional<PendingHandshake>& slot) {
    if (slot) return false;
    slot.emplace(PendingHandshake{std::move(*hs), request_id, std::move(tx)});
    return true;
  });
  if (!inserted) {
    co_return base::fail(
        AdapterError::connection(fmt::format("connect_via: handshake already in flight for peer {:#x}", peer_node_id)));
  }
  PendingSlot slot(self->sessions, key, request_id);

  const base::Bytes datagram =
      wrap_routed(RoutedHeader::outgoing(self->node_id, peer_node_id), detail::handshake_packet(*m1).span());
  auto sent = co_await self->socket->send_to(datagram.span(), relay_addr);
  if (!sent) co_return base::fail(AdapterError::connection("send failed: " + sent.error().message()));

  auto got = co_await rt::timeout(self->config.handshake_timeout, rx.recv());
  if (!got) co_return base::fail(AdapterError::connection("handshake timeout"));
  if (!*got) co_return base::fail(AdapterError::connection("handshake channel dropped"));
  auto outcome = std::move(**got);
  if (!outcome) co_return base::fail(AdapterError::fatal("handshake failed: " + outcome.error().to_string()));
  co_return std::move(*outcome);
}

rt::Task<base::Result<uint64_t, AdapterError>> ZuraNode::connect_via(base::SocketAddr relay_addr,
                                                                     std::array<uint8_t, 32> peer_public_key,
                                                                     uint64_t peer_node_id) {
  auto self = shared_from_this();
  std::optional<SessionKeys> keys;
  for (uint64_t attempt = 1;; ++attempt) {
    auto r = co_await self->try_connect_via_once(relay_addr, peer_public_key, peer_node_id);
    if (r) {
      keys.emplace(std::move(*r));
      break;
    }
    if (attempt >= self->config.handshake_retries) co_return base::fail(std::move(r.error()));
    co_await rt::sleep(detail::retry_pause(attempt));
  }
  std::optional<uint64_t> relay = self->sessions->addr_to_node.get(relay_addr);
  if (relay && *relay == peer_node_id) relay.reset();
  (void)self->install_peer_transition(peer_node_id, PeerPath::routed(relay_addr, relay), *keys, false, 0);
  co_return peer_node_id;
}

}  // namespace zav::zura
