// Routes the node's inbound 0x0E00 payloads to the runtime of their log,
// by replication channel id. Never waits: a runtime without room drops.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/sharded_map.h"
#include "pelox/replication_runtime.h"
#include "zura/node/extension_slots.h"

namespace zav::pelox {

class PeloxReplicationRouter final : public zura::ReplicationInboundRouter {
 public:
  // Decodes, then hands the message to its runtime; malformed payloads,
  // unknown channels and full queues are dropped and counted.
  void try_route(uint64_t sender_node_id, std::span<const uint8_t> message) override;
  // Hands the message back when no runtime serves the channel or its queue
  // has no room.
  std::optional<Inbound> route(const replication::ChannelId& channel, Inbound message);

  // Registers the runtime; the one it replaces is returned.
  std::shared_ptr<ReplicationRuntimeHandle> insert(const replication::ChannelId& channel,
                                                   std::shared_ptr<ReplicationRuntimeHandle> handle);
  [[nodiscard]] std::shared_ptr<ReplicationRuntimeHandle> get(const replication::ChannelId& channel) const;
  [[nodiscard]] size_t size() const { return runtimes_.size(); }
  [[nodiscard]] uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  base::ShardedMap<replication::ChannelId, std::shared_ptr<ReplicationRuntimeHandle>> runtimes_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace zav::pelox
