#include "zura/node/subnets.h"

#include "zura/channel/channel_id.h"
#include "zura/node/config.h"
#include "zura/subnet/control_fact.h"
#include "zura/subnet/gateway_authority.h"
#include "zura/subnet/subnet_admission.h"
#include "zura/subnet/subnet_floor_registry.h"
#include "zura/subnet/subnet_provision.h"

namespace zav::zura {

std::shared_ptr<NodeSubnets> NodeSubnets::create(const ZuraNodeConfig& config, NamedSubnetExports exports) {
  auto s = std::make_shared<NodeSubnets>();
  s->subnet = config.subnet;
  s->subnet_attachment = config.effective_subnet_attachment();
  s->subnet_policy = config.subnet_policy;
  s->subnet_authorities = std::make_shared<const std::vector<SubnetAuthorityConfig>>(config.subnet_authorities);
  s->subnet_exports = std::make_shared<const NamedSubnetExports>(std::move(exports));
  if (config.subnet_control_channel) {
    s->subnet_control_channel_id = publication_stream_id(ChannelId(*config.subnet_control_channel).hash());
  }
  s->subnet_floors = std::make_shared<SubnetFloorRegistry>();
  s->subnet_control = std::make_shared<SubnetControlStore>();
  s->subnet_challenges = std::make_shared<SubnetChallengeStore>();
  s->subnet_contexts = std::make_shared<SubnetContextStore>();
  s->gateway_authority.store(std::make_shared<const SubnetGatewayAuthorityState>());
  return s;
}

}  // namespace zav::zura
