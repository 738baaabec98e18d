// The gateway relay of protected hops (first word 0x5248): a frame that
// came over a known session with a fresh, authentic route-hop tag is passed
// on along the authenticated route to its destination, re-tagged for the
// next hop's session, when the node's gateway authority allows the crossing
// from the ingress session's subnet context to the egress one. Nothing is
// ever delivered here. Runs on the receive loop and never waits: the frame
// is built in a per-thread scratch buffer and sent without blocking.
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"

namespace zav::zura {

struct DispatchCtx;
struct SubnetGatewayAuthorityState;

inline constexpr size_t kProtectedHopMinFrame = 52;
inline constexpr size_t kProtectedHopMaxFrame = 8192;
inline constexpr size_t kProtectedHopMaxInner = kProtectedHopMaxFrame - kProtectedHopMinFrame;

// Every refusal is silent; gateway denials and successful sends are counted
// in the node's gateway transition counters.
void relay_protected_hop(const base::Bytes& frame, DispatchCtx& ctx);

namespace detail {

// Kept apart from the relay because the gateway authority's types and the
// routing table's share names.
[[nodiscard]] std::shared_ptr<const SubnetGatewayAuthorityState> gateway_snapshot(const DispatchCtx& ctx);
[[nodiscard]] bool has_gateway_contexts(const SubnetGatewayAuthorityState& s);

struct HopSides {
  uint64_t ingress_node = 0;
  uint64_t ingress_session = 0;
  uint64_t egress_node = 0;
  uint64_t egress_session = 0;
};

// Both subnet contexts, the boundary set and the authority's decision,
// under the epoch, floor and time read once. A denial is counted here.
// True only when the crossing is allowed.
[[nodiscard]] bool authorize_hop(const DispatchCtx& ctx, const SubnetGatewayAuthorityState& s, const HopSides& sides);

}  // namespace detail
}  // namespace zav::zura
