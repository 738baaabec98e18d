// The provider's own standing for a subnet-exported service: whether the
// node's installed gateway authority still lets it export the service's
// subnet, taken as a snapshot that an admission re-checks for freshness
// before it records the call.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "zura/rpc/org_admission.h"
#include "zura/subnet/gateway_authority.h"
#include "zura/subnet/subnet_floor_registry.h"
#include "zura/subnet/subnet_provision.h"

namespace zav::zura {

// Value type; keeps the gateway state it was taken from alive.
struct SubnetExportFacts {
  std::shared_ptr<const SubnetGatewayAuthorityState> state;  // compared by identity
  uint64_t auth_epoch = 0;
  SubnetKey authority{};
  uint32_t topology_epoch = 0;

  // The same gateway state object is installed, the node's topology epoch
  // and the authority's recorded authorization epoch are unchanged.
  [[nodiscard]] bool is_current(const SubnetGatewayAuthority& gateway, const SubnetFloorRegistry& floors,
                                uint32_t topology_epoch) const;
};

// Refuses, always as `ProviderAuthorityUnavailable`, unless the installed
// gateway contexts and boundaries both exist, name the binding's authority
// and the node's topology epoch (which must be the binding's), were
// verified against the authority's current authorization epoch, have not
// expired (`wall_ns` in whole seconds strictly below the expiry), guard the
// binding's subnet as a boundary, and grant it the cross-boundary right.
// Reads only; never waits.
[[nodiscard]] base::Result<SubnetExportFacts, AdmissionDenied> verify_subnet_export(
    const SubnetGatewayAuthority& gateway, const SubnetFloorRegistry& floors, uint32_t topology_epoch,
    const SubnetExportBinding& binding, uint64_t wall_ns);

}  // namespace zav::zura
