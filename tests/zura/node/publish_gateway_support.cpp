// Kept apart from the publish fixture: the gateway headers and the routing
// table's do not mix in one translation unit.
#include <memory>
#include <optional>
#include <vector>

#include "zura/channel/channel_config_registry.h"
#include "zura/subnet/subnet_admission.h"

namespace zav::zura::testing {

std::shared_ptr<SubnetGateway> make_publish_gateway(SubnetId own, std::shared_ptr<const ChannelConfigRegistry> reg,
                                                    uint64_t channel_hash, std::optional<std::vector<SubnetId>> targets) {
  auto gw = std::make_shared<SubnetGateway>(own, std::move(reg));
  if (targets) gw->set_export_targets(channel_hash, std::move(*targets));
  return gw;
}

uint64_t gateway_allowed(const SubnetGateway& gw) { return gw.visibility_allowed(); }
uint64_t gateway_denied(const SubnetGateway& gw) { return gw.visibility_denied(); }

}  // namespace zav::zura::testing
