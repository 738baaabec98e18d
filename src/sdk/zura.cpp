#include "sdk/zura.h"

#include "base/socket_addr.h"

namespace zav::sdk {

Zura Zura::from_node_arc(std::shared_ptr<zura::ZuraNode> node,
                         std::shared_ptr<zura::ChannelConfigRegistry> channel_configs,
                         std::optional<Identity> identity) {
  Zura z;
  z.node_ = std::move(node);
  z.channel_configs_ = std::move(channel_configs);
  z.identity_ = std::move(identity);
  return z;
}

rt::Task<base::Result<void, SdkError>> Zura::connect_via(std::string relay_address,
                                                         std::array<uint8_t, 32> peer_public_key,
                                                         uint64_t peer_node_id) const {
  return connect_via_on(node_, std::move(relay_address), peer_public_key, peer_node_id);
}

rt::Task<base::Result<void, SdkError>> Zura::connect_via_on(std::shared_ptr<zura::ZuraNode> node,
                                                            std::string relay_address,
                                                            std::array<uint8_t, 32> peer_public_key,
                                                            uint64_t peer_node_id) {
  auto addr = base::SocketAddr::parse(relay_address);
  if (!addr) co_return base::fail(SdkError::invalid_config("invalid relay address: invalid socket address syntax"));
  auto r = co_await node->connect_via(*addr, peer_public_key, peer_node_id);
  if (!r) co_return base::fail(SdkError::from(r.error()));
  co_return base::Result<void, SdkError>{};
}

}  // namespace zav::sdk
