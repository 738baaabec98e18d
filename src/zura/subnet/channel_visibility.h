// Whether a peer lies within a channel's subnet visibility, as the
// subscribe path judges the requester and the publish path each recipient.
#pragma once

#include <cstdint>
#include <optional>

#include "zura/channel/channel_config.h"
#include "zura/subnet/subnet_id.h"

namespace zav::zura {

class SubnetGateway;

// `own` is this node's subnet; `peer` the peer's recorded subnet, if any.
// Exported channels need the gateway's export targets for `channel_hash`.
// When a gateway is given it counts the decision.
[[nodiscard]] bool channel_visible_to(ChannelVisibility visibility, SubnetId own,
                                      std::optional<SubnetId> peer, SubnetGateway* gateway,
                                      uint64_t channel_hash);

}  // namespace zav::zura
