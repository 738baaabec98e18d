// The node's ways of putting sealed packets on the wire to one peer that
// has a session: the raw datagram send under a deadline, subprotocol frames
// (one event each, on the stream numbered by the subprotocol id), bus
// batches packed into data packets, and detached single-frame replies.
//
// Every sealed packet to a peer goes out through `send_sealed` (or its
// detached form): a peer reached through a relay only has the relay's
// address, and the relay knows nothing of our session with the peer, so the
// packet must travel inside a routed header addressed to the peer's node id
// or the relay drops it. Heartbeats are the exception: the far end counts
// only heartbeats received directly, so none is sent to a relayed peer.
//
// None of these helpers routes or retries; a frame goes once to the address
// recorded for the peer. Safe for concurrent use; no lock is held across a
// send.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/socket_addr.h"
#include "bus/adapter_error.h"
#include "bus/batch.h"
#include "rt/task.h"

namespace zav::zura {

class ZavSocket;
class ZavSession;
class ZuraNode;
struct NodeSessions;
struct DispatchCtx;

inline constexpr base::Duration DATAGRAM_SEND_DEADLINE = base::Duration::from_secs(5);
// The largest packet payload a sender packs (events with their 4-byte
// length prefixes).
inline constexpr size_t kPacketPayloadLimit = 8108;
inline constexpr uint8_t kSubprotocolFrameFlags = 0x00;


using SendResult = base::Result<void, bus::AdapterError>;

// What a sender copies out of a peer-table entry before it lets go of it.
struct PeerSendPath {
  base::SocketAddr addr;  // the peer's own address, or its relay's
  std::shared_ptr<ZavSession> session;
  uint64_t node_id = 0;
  bool direct = true;
};

// The sending side as a task holds it: counted handles, never the node.
struct NodeSender {
  std::shared_ptr<ZavSocket> socket;
  std::shared_ptr<NodeSessions> sessions;
  uint64_t node_id = 0;  // this node's

  [[nodiscard]] static NodeSender of(const ZuraNode& node);
  [[nodiscard]] static NodeSender of(const DispatchCtx& ctx);
};

// The peer's path, or nothing when it has no peer-table entry.
[[nodiscard]] std::optional<PeerSendPath> peer_send_path(const NodeSessions& sessions, uint64_t node_id);
[[nodiscard]] std::optional<uint64_t> node_for_addr(const NodeSessions& sessions, const base::SocketAddr& addr);

// `sealed` as it must leave for `path`: unchanged for a direct peer, behind
// a routed header (16 hops, our low 32 bits, the peer's id) for a relayed
// one.
[[nodiscard]] base::Bytes frame_for_path(const PeerSendPath& path, uint64_t self_node_id, base::Bytes sealed);

// One datagram, raced against DATAGRAM_SEND_DEADLINE. Connection errors
// "send failed: {}" and "send to {} exceeded the 5s datagram deadline".
[[nodiscard]] rt::Task<SendResult> send_datagram(std::shared_ptr<ZavSocket> socket, base::Bytes datagram,
                                                 base::SocketAddr destination);

// A sealed packet for `path`, framed for its path, through `send_datagram`.
[[nodiscard]] rt::Task<SendResult> send_sealed(NodeSender sender, PeerSendPath path, base::Bytes sealed);
// The same, without a deadline, its outcome ignored; for replies that a
// caller who must not wait hands off.
[[nodiscard]] rt::Task<void> send_sealed_unchecked(NodeSender sender, PeerSendPath path, base::Bytes sealed);

// One packet carrying `payload` as its single event, subprotocol and stream
// id `subprotocol`, flags 0, the stream's next sequence number. Connection
// "unknown peer" when the node has no entry for the peer; Serialization
// "event of {n} bytes exceeds the 8104-byte packet limit" for a payload no
// packet carries (this also holds for `send_to_peer`, for any event of the
// batch, before anything of it is sent).
[[nodiscard]] rt::Task<SendResult> send_subprotocol_to_node(NodeSender sender, uint64_t node_id,
                                                            uint16_t subprotocol, base::Bytes payload);
[[nodiscard]] rt::Task<SendResult> send_subprotocol(NodeSender sender, base::SocketAddr addr,
                                                    uint16_t subprotocol, base::Bytes payload);
// The batch's events as data packets on the stream numbered by its shard
// id, packed up to kPacketPayloadLimit, flags 0x01 on a reliable stream.
[[nodiscard]] rt::Task<SendResult> send_to_peer(NodeSender sender, base::SocketAddr addr,
                                                std::shared_ptr<const bus::Batch> batch);

// Builds one subprotocol frame for `node_id` now and sends it from a
// detached task on the calling thread's runtime, without a deadline and
// ignoring the outcome. Returns false, sending nothing, when the node has
// no entry for the peer or the payload exceeds one packet. The caller
// never waits for the send.
bool spawn_subprotocol_reply(const NodeSender& sender, uint64_t node_id, uint16_t subprotocol,
                             base::Bytes payload);

}  // namespace zav::zura
