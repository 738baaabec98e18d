#include "base/clock.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/protected_hop.h"
#include "zura/node/subnets.h"
#include "zura/subnet/gateway_authority.h"
#include "zura/subnet/gateway_context.h"
#include "zura/subnet/subnet_admission.h"
#include "zura/subnet/subnet_floor_registry.h"

namespace zav::zura::detail {

std::shared_ptr<const SubnetGatewayAuthorityState> gateway_snapshot(const DispatchCtx& ctx) {
  if (!ctx.subnets) return nullptr;
  return ctx.subnets->gateway_authority.load();
}

bool has_gateway_contexts(const SubnetGatewayAuthorityState& s) { return s.gateway_contexts != nullptr; }

bool authorize_hop(const DispatchCtx& ctx, const SubnetGatewayAuthorityState& s, const HopSides& sides) {
  auto& subnets = *ctx.subnets;
  const auto& contexts = *s.gateway_contexts;
  const auto epoch = static_cast<uint32_t>(subnets.subnet_authorization_epoch->load(std::memory_order_acquire));
  const uint64_t floor = subnets.subnet_floors ? subnets.subnet_floors->auth_epoch(contexts.authority()) : 0;
  const uint64_t now = base::wall_now_ns() / 1'000'000'000ull;
  if (!subnets.subnet_contexts) return false;
  auto ingress = subnets.subnet_contexts->get_for_session(sides.ingress_node, sides.ingress_session);
  if (!ingress) return false;
  auto egress = subnets.subnet_contexts->get_for_session(sides.egress_node, sides.egress_session);
  if (!egress) return false;
  if (!s.boundaries) return false;
  const auto outcome = contexts.authorize_transition_counted(*ingress, *egress, *s.boundaries, epoch, floor, now);
  if (outcome == TransitionOutcome::Allowed) return true;
  const auto reason = static_cast<size_t>(outcome);
  if (reason < 4) (*subnets.gateway_transitions)[1 + reason].fetch_add(1, std::memory_order_relaxed);
  return false;
}

}  // namespace zav::zura::detail
