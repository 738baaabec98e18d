// Kept apart from the relay test: the gateway headers and the routing
// table's do not mix in one translation unit.
#include <vector>

#include "protected_hop_support.h"
#include "zura/node/subnets.h"
#include "zura/subnet/gateway_authority.h"
#include "zura/subnet/gateway_context.h"
#include "zura/subnet/subnet_admission.h"

namespace zav::zura::testing {

namespace {

constexpr uint64_t kFarFuture = 4'000'000'000;  // Unix seconds, year 2096
constexpr SubnetId kParent(0x0100'0000);
constexpr SubnetId kIngressSubnet(0x0101'0000);
constexpr SubnetId kEgressSubnet(0x0102'0000);
constexpr SubnetId kElsewhere(0x0200'0000);

SubnetKey authority_key() {
  SubnetKey k;
  k.fill(0xA1);
  return k;
}

VerifiedSubnetContext member(uint64_t session, SubnetId subnet, uint8_t flags, uint64_t expiry) {
  VerifiedSubnetContext c;
  c.authority = authority_key();
  c.session_binding = session;
  c.expiry = expiry;
  c.subnet = subnet;
  c.flags = flags;
  return c;
}

}  // namespace

bool make_hop_gateway(NodeSubnets& subnets, const HopSidesForTest& sides, const GatewayCase& gc) {
  if (!gc.with_contexts) {
    subnets.gateway_authority.store(std::make_shared<SubnetGatewayAuthorityState>());
  } else {
    VerifiedGatewayContext c;
    c.authority = authority_key();
    c.scope = gc.relay_scope_elsewhere ? kElsewhere : kParent;
    c.rights = kSubnetRightRelay;
    c.expiry = kFarFuture;
    auto set = VerifiedGatewayContextSet::from_contexts(std::vector{c});
    if (!set) return false;
    auto state = std::make_shared<SubnetGatewayAuthorityState>();
    state->gateway_contexts = std::make_shared<const VerifiedGatewayContextSet>(std::move(*set));
    std::vector<SubnetId> guarded;
    if (gc.guard_ingress_boundary) guarded.push_back(kIngressSubnet);
    state->boundaries = std::make_shared<const SubnetBoundarySet>(guarded, authority_key(), 0);
    subnets.gateway_authority.store(state);
  }
  subnets.subnet_contexts->insert(sides.ingress_node,
                                  member(sides.ingress_session, kIngressSubnet, gc.ingress_flags,
                                         gc.ingress_expired ? 1 : kFarFuture));
  subnets.subnet_contexts->insert(sides.egress_node,
                                  member(sides.egress_session, kEgressSubnet, gc.egress_flags, kFarFuture));
  return true;
}

}  // namespace zav::zura::testing
