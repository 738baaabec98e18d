// Kept apart from the node fixture: the gateway headers and the routing
// table's do not mix in one translation unit.
#include <vector>

#include "zura/node/subnets.h"
#include "zura/subnet/gateway_authority.h"
#include "zura/subnet/gateway_context.h"

namespace zav::zura::testing {

bool make_gateway(NodeSubnets& subnets) {
  VerifiedGatewayContext c;
  c.authority.fill(0xA1);
  c.scope = SubnetId(1);
  c.expiry = 2000;
  auto set = VerifiedGatewayContextSet::from_contexts(std::vector{c});
  if (!set) return false;
  auto state = std::make_shared<SubnetGatewayAuthorityState>();
  state->gateway_contexts = std::make_shared<const VerifiedGatewayContextSet>(std::move(*set));
  subnets.gateway_authority.store(state);
  return true;
}

}  // namespace zav::zura::testing
