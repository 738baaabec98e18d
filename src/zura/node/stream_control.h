// Stream-control chunks this node writes (grants, NACKs, resets and
// acknowledged ranges) and the helpers the grant drainer and the
// retransmit loop share.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "rt/task.h"
#include "zura/node/send.h"
#include "zura/node/streams.h"

namespace zav::zura {

struct NodeSessions;
struct NodeChannels;
struct NodeFolds;
struct DispatchCtx;

inline constexpr uint64_t kControlStreamId = ~uint64_t{0};
inline constexpr uint16_t kSubprotocolGrant = 0x0B00;
inline constexpr uint16_t kSubprotocolNack = 0x0B01;
inline constexpr uint16_t kSubprotocolReset = 0x0B02;
inline constexpr uint16_t kSubprotocolAckRanges = 0x0B03;
// Peers announcing this capability tag are sent acknowledged ranges.
inline constexpr std::string_view kAckRangesTag = "zav.reliable.stream_ack_ranges@1";

// The chunks in order, in groups that each fit one packet's payload budget.
[[nodiscard]] std::vector<std::vector<base::Bytes>> group_control_chunks(std::vector<base::Bytes> chunks);

// Packs `chunks` into as few control packets as the budget allows and sends
// each to the peer's path; failures are dropped, successes counted.
rt::Task<void> emit_control_chunks(std::shared_ptr<ZavSocket> socket, PeerSendPath path, uint64_t self_node_id,
                                   std::vector<base::Bytes> chunks, uint16_t subprotocol,
                                   std::shared_ptr<StreamCounters> counters, StreamCounter packets,
                                   StreamCounter chunk_counter);

// Seals every grant owed to `session_id` (with the NACKs and ack ranges of
// the same streams) and sends them from the calling thread without waiting:
// the receive path answers a grant that is due at once without a task hop.
// Grants the socket cannot take go back to the drainer.
void send_session_grants_now(const DispatchCtx& ctx, uint64_t session_id);

// Whether the peer owning `session_id` announced the ack-range tag; an
// answer is cached per node for 5 s.
[[nodiscard]] bool peer_supports_ack_ranges(NodeSessions& sessions, const NodeFolds* folds, uint64_t session_id);

// One token-sweep pass: subscriptions to token-protected channels whose
// retained chain is missing or no longer verifies are revoked.
void token_sweep_pass(NodeChannels& channels, const NodeSessions& sessions);

}  // namespace zav::zura
