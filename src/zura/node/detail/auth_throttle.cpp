#include "zura/node/detail/auth_throttle.h"

#include "zura/node/channels.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/zura_node.h"

namespace zav::zura::detail {

// One throttle for every intake: the node's.
bool is_auth_throttled(DispatchCtx& ctx, uint64_t peer) {
  return ZuraNode::is_auth_throttled(peer, ctx.channels->auth_failures, ctx.auth_failure_threshold);
}

void record_auth_failure(DispatchCtx& ctx, uint64_t peer) { ZuraNode::record_auth_failure(peer, ctx); }

void clear_auth_failures(DispatchCtx& ctx, uint64_t peer) {
  ZuraNode::clear_auth_failures(peer, ctx.channels->auth_failures);
}

}  // namespace zav::zura::detail
