#include "zura/channel/channel_config.h"

#include <fmt/format.h>

#include "zura/identity/permission_token.h"
#include "zura/identity/revocation_registry.h"
#include "zura/identity/token_chain.h"

namespace zav::zura {

std::string_view channel_visibility_text(ChannelVisibility v) noexcept {
  switch (v) {
    case ChannelVisibility::SubnetLocal: return "subnet-local";
    case ChannelVisibility::ParentVisible: return "parent-visible";
    case ChannelVisibility::Exported: return "exported";
    case ChannelVisibility::Global: return "global";
  }
  return {};
}

std::optional<ChannelVisibility> parse_channel_visibility(std::string_view text) noexcept {
  for (auto v : {ChannelVisibility::SubnetLocal, ChannelVisibility::ParentVisible,
                 ChannelVisibility::Exported, ChannelVisibility::Global})
    if (channel_visibility_text(v) == text) return v;
  return std::nullopt;
}

namespace {

bool chain_admits(const TokenChain& chain, uint32_t scope, uint64_t key, const EntityId& subject,
                  const std::vector<EntityId>& roots, const RevocationRegistry& revocations,
                  uint64_t skew_secs) {
  return chain.verify_inner(scope, key, subject, roots, revocations, skew_secs, true).has_value();
}

}  // namespace

bool ChannelConfig::can_subscribe(const CapabilitySet& caps, const EntityId& subject,
                                  uint64_t channel_hash, const TokenChain* chain,
                                  const RevocationRegistry& revocations, uint64_t skew_secs) const {
  if (subscribe_caps && !subscribe_caps->matches(caps)) return false;
  if (!token_enforced()) return true;
  if (!chain || token_roots.empty()) return false;
  return chain_admits(*chain, kScopeSubscribe, channel_hash, subject, token_roots, revocations,
                      skew_secs);
}

bool ChannelConfig::can_join_queue_group(const EntityId& subject, std::string_view channel,
                                         std::string_view group, const TokenChain* chain,
                                         const RevocationRegistry& revocations,
                                         uint64_t skew_secs) const {
  switch (queue_group_policy) {
    case QueueGroupPolicy::Open: return true;
    case QueueGroupPolicy::Closed: return false;
    case QueueGroupPolicy::RequireToken: break;
  }
  if (!chain || token_roots.empty()) return false;
  return chain_admits(*chain, kScopeSubscribe, queue_group_hash(channel, group), subject,
                      token_roots, revocations, skew_secs);
}

bool ChannelConfig::can_publish(const CapabilitySet& caps, const EntityId& publisher,
                                uint64_t channel_hash, const PermissionToken* token,
                                const RevocationRegistry& revocations, uint64_t skew_secs) const {
  if (publish_caps && !publish_caps->matches(caps)) return false;
  if (!token_enforced()) return true;
  if (!token || token_roots.empty()) return false;
  return chain_admits(TokenChain::single(*token), kScopePublish, channel_hash, publisher,
                      token_roots, revocations, skew_secs);
}

bool ChannelConfig::origin_suffix_allows(std::string_view channel,
                                         std::optional<std::string_view> matched_prefix,
                                         const EntityId* subscriber) const {
  if (!require_origin_suffix) return true;
  if (!matched_prefix || !subscriber) return false;
  return channel == fmt::format("{}{:016x}", *matched_prefix, subscriber->origin_hash());
}

}  // namespace zav::zura
