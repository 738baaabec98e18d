// The receive loop's handling of one datagram: classification, then the
// mesh-packet, relayed-packet, pingwave and keepalive rules. Runs on the
// receive loop and never waits; sends from here never wait either (a full
// socket loses the datagram).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/socket_addr.h"

namespace zav::zura {

class ZavSession;
struct DispatchCtx;
struct NodeSessions;

// One peer as a flood sends to it.
struct PeerRecipient {
  base::SocketAddr addr;
  uint64_t node_id = 0;
  std::shared_ptr<ZavSession> session;
};

// Every peer but `exclude`, copied shard by shard; no lock is held on return.
[[nodiscard]] std::vector<PeerRecipient> snapshot_peers(const NodeSessions& sessions,
                                                        std::optional<uint64_t> exclude = std::nullopt);

namespace inbound {

// Handles one datagram from `from`; every refusal is a silent drop.
void handle_datagram(DispatchCtx& ctx, base::Bytes datagram, const base::SocketAddr& from);

}  // namespace inbound
}  // namespace zav::zura
