// ChannelConfig: the publisher-side access policy of one channel on one
// node: who may subscribe (subnet visibility, a capability filter, a
// delegation chain under trusted roots), who may join a queue group, and
// whether this node may publish. `reliable`, `priority` and `max_rate_pps`
// are carried for the delivery layer and read by nothing here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zura/capability/capability_filter.h"
#include "zura/channel/channel_id.h"
#include "zura/identity/entity_id.h"

namespace zav::zura {

class PermissionToken;
class RevocationRegistry;
class TokenChain;

enum class ChannelVisibility : uint8_t {
  SubnetLocal = 0,
  ParentVisible = 1,
  Exported = 2,
  Global = 3,
};
// "subnet-local", "parent-visible", "exported", "global".
[[nodiscard]] std::string_view channel_visibility_text(ChannelVisibility v) noexcept;
[[nodiscard]] std::optional<ChannelVisibility> parse_channel_visibility(std::string_view text) noexcept;

enum class QueueGroupPolicy : uint8_t { Open = 0, Closed = 1, RequireToken = 2 };

// A plain value; copies share the name's text.
struct ChannelConfig {
  ChannelId name;
  ChannelVisibility visibility = ChannelVisibility::Global;
  bool reliable = false;
  bool require_token = false;
  // A non-empty list turns token enforcement on; order carries no meaning.
  std::vector<EntityId> token_roots;
  uint8_t priority = 0;
  std::optional<uint32_t> max_rate_pps;
  std::optional<CapabilityFilter> publish_caps;
  std::optional<CapabilityFilter> subscribe_caps;
  // Set for RPC reply channels: the name after the matched prefix must be
  // the subscriber's origin hash.
  bool require_origin_suffix = false;
  QueueGroupPolicy queue_group_policy = QueueGroupPolicy::Open;

  explicit ChannelConfig(ChannelId id) : name(std::move(id)) {}

  [[nodiscard]] bool token_enforced() const noexcept {
    return require_token || !token_roots.empty();
  }

  // A chain is verified with signatures on; any failure is simply false.
  [[nodiscard]] bool can_subscribe(const CapabilitySet& caps, const EntityId& subject,
                                   uint64_t channel_hash, const TokenChain* chain,
                                   const RevocationRegistry& revocations, uint64_t skew_secs) const;
  [[nodiscard]] bool can_join_queue_group(const EntityId& subject, std::string_view channel,
                                          std::string_view group, const TokenChain* chain,
                                          const RevocationRegistry& revocations,
                                          uint64_t skew_secs) const;
  [[nodiscard]] bool can_publish(const CapabilitySet& caps, const EntityId& publisher,
                                 uint64_t channel_hash, const PermissionToken* token,
                                 const RevocationRegistry& revocations, uint64_t skew_secs) const;
  // The origin-suffix rule for a subscribe to `channel` that resolved
  // through `matched_prefix` (absent for an exact match): true when the
  // rule is off, or the name is the prefix followed by the subscriber's
  // origin hash in 16 lowercase hex digits.
  [[nodiscard]] bool origin_suffix_allows(std::string_view channel,
                                          std::optional<std::string_view> matched_prefix,
                                          const EntityId* subscriber) const;
};

}  // namespace zav::zura
