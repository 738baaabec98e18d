// The gateway authority state of a node: its installed gateway context set
// and its declared boundary set, replaced by read-copy-update so readers
// never block and never see half an update.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/slot.h"
#include "zura/subnet/gateway_context.h"
#include "zura/subnet/subnet_error.h"
#include "zura/subnet/subnet_id.h"
#include "zura/subnet/subnet_key.h"

namespace zav::zura {

struct SubnetAuthorityConfig;
class SubnetFloorRegistry;

// Immutable.
struct SubnetGatewayAuthorityState {
  std::shared_ptr<const VerifiedGatewayContextSet> gateway_contexts;
  std::shared_ptr<const SubnetBoundarySet> boundaries;
};

// What installing credentials needs of the node. The references must
// outlive the call.
struct GatewayInstallFacts {
  std::span<const SubnetAuthorityConfig> authorities;
  SubnetKey entity_id{};
  uint32_t topology_epoch = 0;
  SubnetId attachment_subnet;
  const SubnetFloorRegistry& floors;
};

// Safe for concurrent use: readers load the current state in one step;
// writers race only with each other, through compare-and-swap, and every
// write takes effect.
class SubnetGatewayAuthority {
 public:
  using State = SubnetGatewayAuthorityState;
  using Pace = std::function<void(int)>;

  SubnetGatewayAuthority() : state_(std::make_shared<const State>()) {}

  [[nodiscard]] std::shared_ptr<const State> load() const {
    return state_.load();
  }

  // Recomputes `build(current)` until it publishes on top of the state it
  // was built from; `pace(1)` runs once per attempt, before publishing.
  void publish_authority_member(const std::function<State(const State&)>& build, const Pace& pace);
  void publish_gateway_member_paced(std::shared_ptr<const VerifiedGatewayContextSet> set,
                                    const Pace& pace);
  void declare_subnet_boundaries_paced(std::shared_ptr<const SubnetBoundarySet> set,
                                       const Pace& pace);
  void declare_subnet_boundaries(std::shared_ptr<const SubnetBoundarySet> set);
  // Sorts and de-duplicates the boundaries, then declares them.
  void declare_boundaries(const SubnetKey& authority, uint32_t topology_epoch,
                          std::vector<SubnetId> boundaries);

  // Replaces the installed credentials wholesale, all or nothing: an empty
  // list uninstalls them. Reads the wall clock once.
  [[nodiscard]] base::Result<void, SubnetAuthError> install_gateway_credentials(
      std::span<const std::vector<uint8_t>> credentials, const GatewayInstallFacts& node);

  // The decision for one protected relayed hop. With no installed gateway
  // set or no declared boundary set there is nothing that could allow it,
  // so it is denied as StaleContext.
  [[nodiscard]] TransitionOutcome authorize_transition(const VerifiedSubnetContext& inbound,
                                                       const VerifiedSubnetContext& outbound,
                                                       uint32_t topology_epoch,
                                                       const SubnetFloorRegistry& floors,
                                                       uint64_t now) const;

 private:
  base::Slot<const State> state_;
};

}  // namespace zav::zura
