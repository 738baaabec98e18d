#include "zura/subnet/channel_visibility.h"

#include <algorithm>

#include "zura/subnet/subnet_admission.h"

namespace zav::zura {

namespace {

bool decide(ChannelVisibility visibility, SubnetId own, std::optional<SubnetId> peer,
            const SubnetGateway* gateway, uint64_t channel_hash) {
  switch (visibility) {
    case ChannelVisibility::SubnetLocal:
      return peer.value_or(SubnetId::global()) == own;
    case ChannelVisibility::ParentVisible:
      if (!peer) return own.is_global();
      return peer->is_global() || SubnetId::is_within(own, *peer);
    case ChannelVisibility::Exported: {
      if (!gateway || !peer) return false;
      auto targets = gateway->export_targets(channel_hash);
      return targets && std::any_of(targets->begin(), targets->end(), [&](SubnetId t) {
               return SubnetId::is_within(*peer, t);  // a global target reaches everyone
             });
    }
    case ChannelVisibility::Global:
      return true;
  }
  return false;
}

}  // namespace

bool channel_visible_to(ChannelVisibility visibility, SubnetId own, std::optional<SubnetId> peer,
                        SubnetGateway* gateway, uint64_t channel_hash) {
  const bool allowed = decide(visibility, own, peer, gateway, channel_hash);
  if (gateway) gateway->count_visibility(allowed);
  return allowed;
}

}  // namespace zav::zura
