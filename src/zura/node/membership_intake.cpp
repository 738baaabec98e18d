#include "zura/node/membership_intake.h"

#include "zura/node/dispatch_ctx.h"

namespace zav::zura {

void handle_membership_frame(DispatchCtx& ctx, uint64_t peer_node_id, std::span<const base::Bytes> events) {
  for (const auto& ev : events) handle_membership_event(ctx, peer_node_id, ev.span());
}

void handle_membership_event(DispatchCtx&, uint64_t, std::span<const uint8_t>) {}

SubscribeVerdict admit_subscribe(DispatchCtx&, uint64_t, const membership::Subscribe&) { return {}; }

}  // namespace zav::zura
