// The requesting side of channel membership and the Ack sender, plus the
// node's generic send members, which only bind the node's sockets and peer
// table to the helpers of send.h.
#include <fmt/format.h>

#include <array>

#include "base/byte_io.h"
#include "base/random.h"
#include "base/text_debug.h"
#include "rt/oneshot.h"
#include "rt/time.h"
#include "zura/identity/permission_token.h"
#include "zura/identity/token_chain.h"
#include "zura/node/channels.h"
#include "zura/node/membership_intake.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"

namespace zav::zura {

inline constexpr uint16_t kMembershipSubprotocol = 0x0A00;

namespace {

std::string_view reason_name(AckReason r) {
  switch (r) {
    case AckReason::Unauthorized:
      return "Unauthorized";
    case AckReason::UnknownChannel:
      return "UnknownChannel";
    case AckReason::RateLimited:
      return "RateLimited";
    case AckReason::TooManyChannels:
      return "TooManyChannels";
  }
  return "Unauthorized";
}

std::string reason_debug(const std::optional<AckReason>& r) {
  if (!r) return "None";
  return fmt::format("Some({})", reason_name(*r));
}

// Takes the nonce's waiter out only while it is still this request's: a
// newer request that drew the same nonce keeps its own.
void forget_waiter(NodeChannels& channels, uint64_t nonce,
                   const std::shared_ptr<rt::OneshotSender<membership::Ack>>& ours) {
  channels.membership_waiters.remove_if(nonce, [&](const MembershipWaiter& w) { return w.reply == ours; });
}

// Withdraws the request's waiter when the request ends without its Ack,
// also when the caller stops waiting and drops the request: an abandoned
// entry would otherwise stay until an Ack with its nonce came, which for a
// silent publisher is never.
struct WaiterGuard {
  std::shared_ptr<NodeChannels> channels;
  uint64_t nonce = 0;
  std::weak_ptr<rt::OneshotSender<membership::Ack>> ours;
  ~WaiterGuard() {
    if (auto still = ours.lock()) forget_waiter(*channels, nonce, still);
  }
};

using AckOutcome = base::Result<membership::Ack, rt::RecvError>;

rt::Task<AckOutcome> receive_ack(std::shared_ptr<rt::OneshotReceiver<membership::Ack>> rx) {
  co_return co_await rx->recv();
}

}  // namespace

rt::Task<bus::AdapterResult> ZuraNode::send_subprotocol(base::SocketAddr addr, uint16_t subprotocol,
                                                        base::Bytes payload) {
  co_return co_await zura::send_subprotocol(NodeSender::of(*this), addr, subprotocol, std::move(payload));
}

rt::Task<bus::AdapterResult> ZuraNode::send_subprotocol_to_node(uint64_t node_id, uint16_t subprotocol,
                                                                base::Bytes payload) {
  co_return co_await zura::send_subprotocol_to_node(NodeSender::of(*this), node_id, subprotocol, std::move(payload));
}

rt::Task<bus::AdapterResult> ZuraNode::send_to_peer(base::SocketAddr addr, std::shared_ptr<const bus::Batch> batch) {
  co_return co_await zura::send_to_peer(NodeSender::of(*this), addr, std::move(batch));
}

rt::Task<base::Result<membership::Ack, bus::AdapterError>> ZuraNode::send_membership_request_typed(
    uint64_t publisher_node_id, ChannelName channel, bool subscribe, std::optional<std::vector<uint8_t>> token,
    std::optional<std::string> queue_group) {
  // Members are read before the first suspension: the caller keeps the node
  // alive for the whole call, but copies keep the frame independent of it.
  const NodeSender sender = NodeSender::of(*this);
  const auto chans = channels;
  const base::Duration ack_timeout = config.membership_ack_timeout;

  if (!sender.sessions->peers.contains(publisher_node_id)) {
    co_return base::fail(
        bus::AdapterError::connection(fmt::format("no session to publisher {:#x}", publisher_node_id)));
  }
  std::array<uint8_t, 8> nonce_bytes{};
  if (!base::try_random_bytes(nonce_bytes)) {
    co_return base::fail(bus::AdapterError::connection(
        "membership nonce generation failed: the operating system's random source failed"));
  }
  const uint64_t nonce = base::load_le<uint64_t>(nonce_bytes.data());

  base::Bytes encoded(subscribe ? membership::encode(MembershipMsg(membership::Subscribe{
                                      nonce, channel, std::move(token), std::move(queue_group)}))
                                : membership::encode(MembershipMsg(membership::Unsubscribe{nonce, channel})));

  auto [tx, rx] = rt::oneshot<membership::Ack>();
  auto reply = std::make_shared<rt::OneshotSender<membership::Ack>>(std::move(tx));
  auto receiver = std::make_shared<rt::OneshotReceiver<membership::Ack>>(std::move(rx));
  // A replaced waiter's sender goes with the entry, which closes its wait.
  chans->membership_waiters.insert_or_assign(nonce, MembershipWaiter{publisher_node_id, reply});
  const WaiterGuard guard{chans, nonce, reply};

  auto sent = co_await zura::send_subprotocol_to_node(sender, publisher_node_id, kMembershipSubprotocol,
                                                      std::move(encoded));
  if (!sent) co_return base::fail(std::move(sent.error()));

  // The map entry is now the only sender the inbound path completes; ours
  // would keep the channel open past a replacement.
  reply.reset();

  auto got = co_await rt::timeout(ack_timeout, receive_ack(receiver));
  if (!got) {
    co_return base::fail(bus::AdapterError::connection(fmt::format(
        "membership ack timeout ({}) for channel {}", base::duration_debug(ack_timeout), channel.as_str())));
  }
  if (!*got) co_return base::fail(bus::AdapterError::connection("membership ack channel closed"));
  membership::Ack ack = std::move(**got);
  if (ack.accepted) ack.reason.reset();
  co_return ack;
}

rt::Task<bus::AdapterResult> ZuraNode::send_membership_request(uint64_t publisher_node_id, ChannelName channel,
                                                               bool subscribe,
                                                               std::optional<std::vector<uint8_t>> token,
                                                               std::optional<std::string> queue_group) {
  auto r = co_await send_membership_request_typed(publisher_node_id, std::move(channel), subscribe,
                                                  std::move(token), std::move(queue_group));
  if (!r) co_return base::fail(std::move(r.error()));
  if (r->accepted) co_return bus::AdapterResult{};
  co_return base::fail(
      bus::AdapterError::connection("membership request rejected: " + reason_debug(r->reason)));
}

rt::Task<bus::AdapterResult> ZuraNode::subscribe_channel_with_token(uint64_t publisher_node_id, ChannelName channel,
                                                                    PermissionToken token) {
  std::vector<uint8_t> chain = TokenChain::single(token).to_bytes();
  co_return co_await send_membership_request(publisher_node_id, std::move(channel), true, std::move(chain),
                                             std::nullopt);
}

void ZuraNode::send_membership_ack(uint64_t peer_node_id, uint64_t nonce, bool accepted,
                                   std::optional<AckReason> reason) {
  send_membership_ack_via(NodeSender::of(*this), peer_node_id, nonce, accepted, reason);
}

void send_membership_ack_via(const NodeSender& sender, uint64_t peer_node_id, uint64_t nonce, bool accepted,
                             std::optional<AckReason> reason) {
  MembershipMsg ack = membership::Ack{nonce, accepted, reason};
  (void)spawn_subprotocol_reply(sender, peer_node_id, kMembershipSubprotocol, base::Bytes(membership::encode(ack)));
}

}  // namespace zav::zura
