// Kept apart: the gateway authority's headers and the routing table's do
// not mix in one translation unit.
#include "zura/node/dispatch_ctx.h"
#include "zura/node/inbound/wire.h"
#include "zura/node/subnets.h"
#include "zura/subnet/gateway_authority.h"

namespace zav::zura::inbound {

bool is_gateway(const DispatchCtx& ctx) {
  if (!ctx.subnets) return false;
  auto authority = ctx.subnets->gateway_authority.load();
  return authority && authority->gateway_contexts;
}

}  // namespace zav::zura::inbound
