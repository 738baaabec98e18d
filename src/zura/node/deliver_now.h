// A single RPC frame to one peer from a thread that must not suspend: the
// receive path answering a call inline, a caller whose request has its
// credit. The node-side form of `RpcNodePort::try_publish_to_peer_now`.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "zura/node/publish.h"

namespace zav::zura {

class ZuraNode;

// One data packet with `frame` as its only event to `peer` on `stream_id`,
// exactly as `ZuraNode::try_publish_to_peer` builds it, without waiting:
// a socket that cannot take the datagram at once gets it from a background
// send once it has room (the packet already holds its sequence number).
// NoSession without a peer entry; Connection "publish: stream {:#x}
// backpressured", "... closed" and "publish send failed: {}".
[[nodiscard]] base::Result<void, TryPublishError> try_publish_frame_to_peer_now(const ZuraNode& node, uint64_t peer,
                                                                                uint64_t channel_hash,
                                                                                uint64_t stream_id,
                                                                                const base::Bytes& frame,
                                                                                Reliability reliability);

}  // namespace zav::zura
