// The publishing side as a publication or a delivery holds it: counted
// handles to the node's components, never the node, so a caller that drops
// the node mid-publication leaves nothing dangling.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "rt/task.h"
#include "zura/channel/channel_config.h"
#include "zura/identity/entity_id.h"
#include "zura/node/publish.h"

namespace zav::zura {

class ZavSocket;
class ZuraNode;
class EntityKeypair;
struct NodeSessions;
struct NodeRouting;
struct NodeChannels;
struct NodeSubnets;
struct NodeAnnouncements;

struct PublishContext {
  std::shared_ptr<ZavSocket> socket;
  std::shared_ptr<NodeSessions> sessions;
  std::shared_ptr<NodeRouting> routing;
  std::shared_ptr<NodeChannels> channels;
  std::shared_ptr<NodeSubnets> subnets;
  std::shared_ptr<NodeAnnouncements> announcements;
  std::shared_ptr<const EntityKeypair> keypair;
  uint64_t node_id = 0;
  uint64_t origin_hash = 0;
  ChannelVisibility default_visibility = ChannelVisibility::Global;

  [[nodiscard]] static PublishContext of(const ZuraNode& node);
  [[nodiscard]] std::optional<EntityId> sessions_entities(uint64_t node) const;
};

struct SendOutcome {
  uint64_t node = 0;
  base::Result<void, bus::AdapterError> result;
};

[[nodiscard]] rt::Task<base::Result<PublishReport, bus::AdapterError>> publish_with(
    PublishContext ctx, PublishConfig config, std::shared_ptr<const std::vector<base::Bytes>> payloads);

[[nodiscard]] rt::Task<base::Result<void, TryPublishError>> try_publish_to_peer_with(
    PublishContext ctx, uint64_t node, uint64_t channel_hash, uint64_t stream_id,
    std::shared_ptr<const std::vector<base::Bytes>> payloads, Reliability reliability);
[[nodiscard]] rt::Task<base::Result<void, bus::AdapterError>> publish_to_peer_with(
    PublishContext ctx, uint64_t node, uint64_t channel_hash, uint64_t stream_id,
    std::shared_ptr<const std::vector<base::Bytes>> payloads, Reliability reliability);

}  // namespace zav::zura
