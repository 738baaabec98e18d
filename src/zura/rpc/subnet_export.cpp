#include "zura/rpc/subnet_export.h"

namespace zav::zura {

base::Result<SubnetExportFacts, AdmissionDenied> verify_subnet_export(const SubnetGatewayAuthority& gateway,
                                                                      const SubnetFloorRegistry& floors,
                                                                      uint32_t topology_epoch,
                                                                      const SubnetExportBinding& binding,
                                                                      uint64_t wall_ns) {
  const auto refuse = base::fail(AdmissionDenied::ProviderAuthorityUnavailable);
  auto state = gateway.load();
  if (!state || !state->gateway_contexts || !state->boundaries) return refuse;
  const auto& contexts = *state->gateway_contexts;
  const auto& boundaries = *state->boundaries;
  const uint64_t auth_epoch = floors.auth_epoch(binding.authority);
  if (binding.authority != contexts.authority() || binding.authority != boundaries.authority()) return refuse;
  if (topology_epoch != binding.topology_epoch || topology_epoch != contexts.topology_epoch() ||
      topology_epoch != boundaries.topology_epoch())
    return refuse;
  if (contexts.auth_epoch() != auth_epoch) return refuse;
  if (wall_ns / 1'000'000'000 >= contexts.expiry()) return refuse;
  if (!boundaries.contains(binding.subnet)) return refuse;
  const auto rights = contexts.index().find(binding.subnet);
  if (!rights || (*rights & kSubnetRightCrossBoundary) == 0) return refuse;
  return SubnetExportFacts{std::move(state), auth_epoch, binding.authority, topology_epoch};
}

bool SubnetExportFacts::is_current(const SubnetGatewayAuthority& gateway, const SubnetFloorRegistry& floors,
                                   uint32_t topology_epoch_now) const {
  return gateway.load() == state && topology_epoch_now == topology_epoch && floors.auth_epoch(authority) == auth_epoch;
}

}  // namespace zav::zura
