// Sends of RPC frames that outlast a momentary lack of publish-stream
// credit. A peer send refused because the session stream has no credit
// left is tried again after a short back-off (1 ms doubling to 50 ms)
// until it goes out, fails otherwise, or the wait limit passes; then the
// refusal itself is returned. An answer or chunk dropped on such a refusal
// would leave its caller waiting until its deadline, or for ever.
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/error.h"
#include "bus/adapter_error.h"
#include "rt/asio.h"
#include "zura/channel/channel_id.h"
#include "zura/rpc/rpc_node_port.h"

namespace zav::zura {

// The longest a frame of a call without a deadline waits for credit: the
// stall limit of the node's streams.
inline constexpr base::Duration kRpcCreditWaitLimit = base::Duration::from_secs(30);

// True for the node's "publish: stream … backpressured" refusal.
[[nodiscard]] bool is_credit_refusal(const bus::AdapterError& e);

// The wait limit of a call with the given wall-clock deadline (0: none):
// the time left until it, at most `kRpcCreditWaitLimit`.
[[nodiscard]] base::Duration credit_wait_limit(uint64_t deadline_ns);

// RpcNodePort::try_publish_to_peer, waiting up to `limit` for credit.
[[nodiscard]] rt::Task<base::Result<DirectSendOutcome, bus::AdapterError>> try_publish_to_peer_awaiting_credit(
    std::shared_ptr<RpcNodePort> node, uint64_t peer, uint64_t channel_hash, uint64_t stream_id, base::Bytes frame,
    bool reliable, base::Duration limit);

// RpcNodePort::publish_to_peer, waiting up to `limit` for credit.
[[nodiscard]] rt::Task<base::Result<void, bus::AdapterError>> publish_to_peer_awaiting_credit(
    std::shared_ptr<RpcNodePort> node, uint64_t peer, ChannelId channel, base::Bytes frame, base::Duration limit);

// RpcNodePort::publish_to_peer_on_stream, waiting up to `limit` for credit.
[[nodiscard]] rt::Task<base::Result<void, bus::AdapterError>> publish_to_peer_on_stream_awaiting_credit(
    std::shared_ptr<RpcNodePort> node, uint64_t peer, uint64_t route, uint64_t stream_id, base::Bytes frame,
    base::Duration limit);

}  // namespace zav::zura
