// DispatchCtx: what the receive loop works with instead of the node:
// shared handles to the components inbound dispatch uses and copies of the
// configuration values it reads. Built by start; confined to the receive
// loop, which passes it by reference to every inbound handler.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/duration.h"
#include "base/secure.h"
#include "zura/node/node_types.h"
#include "zura/node/traversal.h"

namespace zav::zura {

class EntityKeypair;
class ZavSocket;
struct StaticKeypair;
struct NodeSessions;
struct NodeRouting;
struct NodeChannels;
struct NodeStreams;
struct NodeRpc;
struct NodeFolds;
struct NodeAnnouncements;
struct NodeOrg;
struct NodeSensing;
struct NodeTraversal;
struct NodeSubnets;
struct NodeSlots;

struct DispatchCtx {
  std::shared_ptr<const EntityKeypair> keypair;
  std::array<uint8_t, 32> public_key{};
  uint64_t node_id = 0;
  std::shared_ptr<const StaticKeypair> noise_static;
  std::shared_ptr<const base::SecretBytes<32>> psk;

  std::shared_ptr<ZavSocket> socket;
  std::shared_ptr<NodeSessions> sessions;
  std::shared_ptr<NodeRouting> routing;
  std::shared_ptr<NodeChannels> channels;
  std::shared_ptr<NodeStreams> streams;
  std::shared_ptr<NodeRpc> rpc;
  std::shared_ptr<NodeFolds> folds;
  std::shared_ptr<NodeAnnouncements> announcements;
  std::shared_ptr<NodeOrg> org;
  std::shared_ptr<NodeSensing> sensing;
  std::shared_ptr<NodeTraversal> traversal;
  std::shared_ptr<NodeSubnets> subnets;
  std::shared_ptr<NodeSlots> slots;

  base::Duration session_timeout;
  uint16_t num_shards = 4;
  bool require_signed_capabilities = true;
  bool sensing_enabled = false;
  base::Duration sensing_max_interval;
  uint32_t sensing_miss_factor = 3;
  bool route_withdrawal_enabled = true;
  uint64_t max_channels_per_peer = 1024;
  base::Duration auth_failure_window;
  base::Duration auth_throttle_duration;
  uint16_t auth_failure_threshold = 16;
  bool default_reliable = false;
  bool sensing_owner_root_set = false;
  RendezvousSettings rendezvous_settings;
  std::optional<uint64_t> subnet_control_channel_id;
  std::array<uint8_t, 32> sensing_fleet_root{};
};

}  // namespace zav::zura
