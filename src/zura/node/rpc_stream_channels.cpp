#include "zura/node/rpc_stream_channels.h"

#include "zura/channel/channel_config_registry.h"
#include "zura/node/channels.h"
#include "zura/node/zura_node.h"

namespace zav::zura::rpc_streams {

std::optional<std::string> install_channel_defaults(const ZuraNode& node, std::string_view service) {
  auto registry = node.channels->channel_configs.load();
  if (!registry) return std::nullopt;
  // The registry locks for its own writes; the node shares it read-only.
  auto installed = const_cast<ChannelConfigRegistry&>(*registry).install_rpc_service_defaults(service);
  if (!installed) return installed.error().service;
  return std::nullopt;
}

}  // namespace zav::zura::rpc_streams
