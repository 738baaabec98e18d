// What the receive loop hands to session handshakes once the node has
// started: replies to direct connects waiting on an address, and routed
// handshakes addressed to this node.
//
// Both run on the receive loop and never wait: a routed reply is sent by a
// task they spawn on the calling thread's runtime.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/socket_addr.h"

namespace zav::zura {

struct DispatchCtx;
struct NodeSessions;
struct ParsedPacket;

// For a packet with the handshake flag from `from`: removes the connect
// waiter registered under `from` and hands it `payload` (the Noise
// message). False when nobody waited there; the caller drops the packet.
bool deliver_handshake_reply(NodeSessions& sessions, const base::SocketAddr& from, base::Bytes payload);

// For a routed datagram whose destination is this node and whose inner
// packet parsed with the handshake flag (and without the heartbeat flag):
// `packet` is the inner packet, `source_low32` the routed header's source
// field, `from` the datagram's UDP source (the last relay). Completes this
// node's own routed handshake with that peer when one is pending, otherwise
// answers as responder and commits the session. Refused input is dropped
// silently.
void handle_routed_handshake(const ParsedPacket& packet, uint32_t source_low32, const base::SocketAddr& from,
                             const DispatchCtx& ctx);

}  // namespace zav::zura
