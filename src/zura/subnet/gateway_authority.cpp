#include "zura/subnet/gateway_authority.h"

#include <algorithm>

#include "base/clock.h"
#include "zura/subnet/subnet_floor_registry.h"
#include "zura/subnet/subnet_grant.h"
#include "zura/subnet/subnet_provision.h"

namespace zav::zura {

namespace {
void no_pace(int) {}
}  // namespace

void SubnetGatewayAuthority::publish_authority_member(
    const std::function<State(const State&)>& build, const Pace& pace) {
  std::shared_ptr<const State> current = state_.load();
  for (;;) {
    auto next = std::make_shared<const State>(build(*current));
    pace(1);
    // On failure `current` is refreshed to what another writer published.
    if (state_.compare_exchange(current, std::move(next))) return;
  }
}

void SubnetGatewayAuthority::publish_gateway_member_paced(
    std::shared_ptr<const VerifiedGatewayContextSet> set, const Pace& pace) {
  publish_authority_member([&](const State& c) { return State{set, c.boundaries}; }, pace);
}

void SubnetGatewayAuthority::declare_subnet_boundaries_paced(
    std::shared_ptr<const SubnetBoundarySet> set, const Pace& pace) {
  publish_authority_member([&](const State& c) { return State{c.gateway_contexts, set}; }, pace);
}

void SubnetGatewayAuthority::declare_subnet_boundaries(std::shared_ptr<const SubnetBoundarySet> set) {
  declare_subnet_boundaries_paced(std::move(set), no_pace);
}

void SubnetGatewayAuthority::declare_boundaries(const SubnetKey& authority, uint32_t topology_epoch,
                                                std::vector<SubnetId> boundaries) {
  declare_subnet_boundaries(
      std::make_shared<const SubnetBoundarySet>(std::move(boundaries), authority, topology_epoch));
}

base::Result<void, SubnetAuthError> SubnetGatewayAuthority::install_gateway_credentials(
    std::span<const std::vector<uint8_t>> credentials, const GatewayInstallFacts& node) {
  if (credentials.empty()) {
    publish_gateway_member_paced(nullptr, no_pace);
    return {};
  }
  std::vector<SubnetCredentialSet> sets;
  sets.reserve(credentials.size());
  for (const auto& bytes : credentials) {
    auto set = SubnetCredentialSet::decode(bytes);
    if (!set) return base::fail(set.error());
    sets.push_back(std::move(*set));
  }
  const SubnetKey& wanted = sets.front().grant().authority;
  auto auth = std::find_if(node.authorities.begin(), node.authorities.end(),
                           [&](const SubnetAuthorityConfig& a) { return a.authority == wanted; });
  if (auth == node.authorities.end())
    return base::fail(SubnetAuthError{SubnetAuthErrorKind::UnknownAuthority});

  const GatewayNodeFacts facts{*auth,         node.entity_id, node.topology_epoch,
                               node.attachment_subnet, node.floors,
                               base::wall_now_ns() / 1'000'000'000};
  std::vector<VerifiedGatewayContext> contexts;
  contexts.reserve(sets.size());
  for (const auto& set : sets) {
    auto c = set.verify_gateway_context(facts);
    if (!c) return base::fail(c.error());
    contexts.push_back(*c);
  }
  auto merged = VerifiedGatewayContextSet::from_contexts(contexts);
  if (!merged) return base::fail(merged.error());
  publish_gateway_member_paced(std::make_shared<const VerifiedGatewayContextSet>(std::move(*merged)),
                               no_pace);
  return {};
}

TransitionOutcome SubnetGatewayAuthority::authorize_transition(
    const VerifiedSubnetContext& inbound, const VerifiedSubnetContext& outbound,
    uint32_t topology_epoch, const SubnetFloorRegistry& floors, uint64_t now) const {
  const auto state = load();
  if (!state->gateway_contexts || !state->boundaries) return TransitionOutcome::StaleContext;
  const auto& g = *state->gateway_contexts;
  return g.authorize_transition_counted(inbound, outbound, *state->boundaries, topology_epoch,
                                        floors.auth_epoch(g.authority()), now);
}

}  // namespace zav::zura
