// The node's sensing frame send: one encoded sensing frame towards a node
// id, as the single event of one sealed packet of its subprotocol, on the
// session stream the caller names (interest frames and live attestations
// use the stream numbered by the subprotocol; a relayed or replayed beat
// travels on another). The caller never waits: the datagram goes out from
// a task of its own and its outcome is dropped.
//
// Safe for concurrent use; takes short read access to the node's maps and
// one atomic increment, and holds no lock across the send.
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "zura/sensing/sensing_node_port.h"

namespace zav::zura {

class ZuraNode;

// The address comes from the peer table, else from the routing table's
// next hop. Dropped, returning false, when there is none, when it is a
// partitioned peer's address, or when it does not lead to a peer with a
// session other than this node. A destination that is itself a peer with
// a session gets the packet sealed for it, framed for its path (behind a
// routed header when it is reached through a relay), never for whoever
// forwards it.
bool spawn_sensing_frame_send(const ZuraNode& node, uint64_t destination, uint16_t subprotocol,
                              base::Bytes frame, uint64_t stream_id);

// The node as the sensing area's send port; it holds the node weakly and
// drops frames once the node is gone.
[[nodiscard]] std::shared_ptr<sensing::SensingNodePort> sensing_node_port(const std::shared_ptr<ZuraNode>& node);

}  // namespace zav::zura
