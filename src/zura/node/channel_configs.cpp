// Installing a node's channel rules. The subnet gateway reads the registry
// it was built over, so a new registry gets a new gateway.
#include "zura/channel/channel_config_registry.h"
#include "zura/node/channels.h"
#include "zura/node/subnets.h"
#include "zura/node/zura_node.h"
#include "zura/subnet/subnet_admission.h"

namespace zav::zura {

void ZuraNode::set_channel_configs(std::shared_ptr<const ChannelConfigRegistry> registry) {
  channels->channel_configs.store(registry);
  subnets->subnet_gateway.store(std::make_shared<const SubnetGateway>(subnets->subnet, std::move(registry)));
}

}  // namespace zav::zura
