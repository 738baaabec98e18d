// The handlers behind the subprotocol switch, each over the events of one
// authenticated packet. Run on the receive loop; anything that must wait
// runs in a detached task.
#pragma once

#include <cstdint>
#include <memory>

#include "base/socket_addr.h"
#include "zura/transport/session.h"

namespace zav::zura {

struct DispatchCtx;

namespace inbound {

// Stream ids of blob transfers: bit 61 set, bit 48 clear.
[[nodiscard]] constexpr bool is_transfer_stream(uint64_t stream_id) noexcept {
  return (stream_id & 0x2001'0000'0000'0000ull) == 0x2000'0000'0000'0000ull;
}

inline constexpr std::string_view kHolderResetFailure = "transfer: holder reset stream (retransmit exhausted)";

struct PacketContext {
  DispatchCtx& ctx;
  uint64_t peer_node_id;
  const std::shared_ptr<ZavSession>& session;
  const base::SocketAddr& source;
};

void handle_data(const PacketContext& pc, OpenedPacket& packet);
void handle_stream_grants(const PacketContext& pc, const OpenedPacket& packet);
void handle_stream_nacks(const PacketContext& pc, const OpenedPacket& packet);
void handle_stream_resets(const PacketContext& pc, const OpenedPacket& packet);
void handle_stream_ack_ranges(const PacketContext& pc, const OpenedPacket& packet);

void handle_migration(const PacketContext& pc, const OpenedPacket& packet);
void handle_replication(const PacketContext& pc, const OpenedPacket& packet);
void handle_greedy(const PacketContext& pc, const OpenedPacket& packet);
void handle_folds(const PacketContext& pc, const OpenedPacket& packet);
void handle_blob_requests(const PacketContext& pc, const OpenedPacket& packet);

}  // namespace inbound
}  // namespace zav::zura
