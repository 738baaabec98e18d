// Intake of channel membership frames (subprotocol 0x0A00) on the receive
// loop: Subscribe and Unsubscribe requests from a peer, decided and
// answered with one Ack each, and Acks completing this node's own waiting
// requests.
//
// The sender of every frame is the peer whose session carried the packet.
// Malformed events are dropped without an answer. Nothing here waits: the
// Ack leaves from a detached task.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "zura/channel/membership.h"

namespace zav::zura {

struct DispatchCtx;
struct NodeSender;

// What one Subscribe was answered with (nothing for an accepted one).
struct SubscribeVerdict {
  bool accepted = false;
  std::optional<AckReason> reason;
  friend bool operator==(const SubscribeVerdict&, const SubscribeVerdict&) = default;
};

// Handles the events of one authenticated 0x0A00 packet from `peer_node_id`,
// in order.
void handle_membership_frame(DispatchCtx& ctx, uint64_t peer_node_id, std::span<const base::Bytes> events);

// One event; exposed so the admission rules can be driven without a packet.
void handle_membership_event(DispatchCtx& ctx, uint64_t peer_node_id, std::span<const uint8_t> event);

// The admission decision for a Subscribe from `peer_node_id` and its effects
// on the roster, guard, retained chains and failure throttle; sends no Ack.
SubscribeVerdict admit_subscribe(DispatchCtx& ctx, uint64_t peer_node_id, const membership::Subscribe& sub);

// Sends an Ack for `nonce` to the peer from a detached task on the calling
// thread's runtime; without a peer entry nothing is sent. A failed send is
// not reported: the decision it carries has been applied either way.
void send_membership_ack_via(const NodeSender& sender, uint64_t peer_node_id, uint64_t nonce, bool accepted,
                             std::optional<AckReason> reason);

}  // namespace zav::zura
