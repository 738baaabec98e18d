// Gateway authority and subnet contexts for the protected-hop relay tests,
// built where the gateway headers may be included.
#pragma once

#include <cstdint>

namespace zav::zura {
struct NodeSubnets;
}

namespace zav::zura::testing {

struct HopSidesForTest {
  uint64_t ingress_node = 0;
  uint64_t ingress_session = 0;
  uint64_t egress_node = 0;
  uint64_t egress_session = 0;
};

// By default every check passes: both contexts relayable and current, the
// crossing inside a scope the gateway may relay in, no guarded boundary.
struct GatewayCase {
  bool with_contexts = true;
  uint8_t ingress_flags = 1;
  uint8_t egress_flags = 1;
  bool ingress_expired = false;
  bool guard_ingress_boundary = false;
  bool relay_scope_elsewhere = false;
};

bool make_hop_gateway(NodeSubnets& subnets, const HopSidesForTest& sides, const GatewayCase& gc);

}  // namespace zav::zura::testing
