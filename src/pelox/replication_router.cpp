#include "pelox/replication_router.h"

#include "base/saturating.h"

namespace zav::pelox {

void PeloxReplicationRouter::try_route(uint64_t sender_node_id, std::span<const uint8_t> message) {
  auto decoded = decode_inbound(sender_node_id, message);
  if (!decoded || sender_node_id == 0) {
    base::saturating_add(dropped_, 1);
    return;
  }
  const replication::ChannelId channel = *channel_of(*decoded);
  if (route(channel, std::move(*decoded))) base::saturating_add(dropped_, 1);
}

std::optional<Inbound> PeloxReplicationRouter::route(const replication::ChannelId& channel, Inbound message) {
  std::optional<Inbound> back;
  bool found = runtimes_.read(channel, [&](const std::shared_ptr<ReplicationRuntimeHandle>& h) {
    back = h->try_dispatch(std::move(message));
  });
  if (!found) return message;
  return back;
}

std::shared_ptr<ReplicationRuntimeHandle> PeloxReplicationRouter::insert(
    const replication::ChannelId& channel, std::shared_ptr<ReplicationRuntimeHandle> handle) {
  auto old = runtimes_.insert_or_assign(channel, std::move(handle));
  return old ? std::move(*old) : nullptr;
}

std::shared_ptr<ReplicationRuntimeHandle> PeloxReplicationRouter::get(const replication::ChannelId& channel) const {
  auto h = runtimes_.get(channel);
  return h ? std::move(*h) : nullptr;
}

}  // namespace zav::pelox
