// Ties a streaming call to its caller's cancel token.
//
// `arm_stream_cancel` starts one watcher task per call that has a token;
// the watcher waits for the first of the token's notification and the
// call's stop signal. A fired token removes the call's pending entry, which
// ends the caller's side of the call (its stream ends, its response slot
// closes); the CANCEL itself leaves when the call's handle is released. A
// stop signal (fired or released with the handle) just ends the watcher.
// Either way the token's registry entry is released. When both are ready,
// the token wins.
//
// Safe for concurrent use; the watcher holds what it needs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "rt/asio.h"
#include "rt/oneshot.h"
#include "zura/rpc/client_pending.h"
#include "zura/rpc/rpc_node_port.h"

namespace zav::zura {

// Releasing (or firing) it ends the call's watcher. Confined to the call's
// handle.
using StreamCancelStop = rt::OneshotSender<std::monostate>;

// Arms cancellation of the call `ticket` names. A missing token or token 0
// arms nothing: the returned stop handle is inert. The watcher runs on
// `executor`; the token is registered with the node's cancel registry.
[[nodiscard]] StreamCancelStop arm_stream_cancel(std::shared_ptr<RpcNodePort> node,
                                                 std::optional<uint64_t> cancel_token,
                                                 std::shared_ptr<RpcClientPending> pending, PendingTicket ticket,
                                                 const rt::Executor& executor);

}  // namespace zav::zura
