#include "zura/channel/channel_config_registry.h"

#include <string>

namespace zav::zura {

void ChannelConfigRegistry::insert(ChannelConfig config) {
  std::string key(config.name.name().as_str());
  std::lock_guard lock(write_lock_);
  (void)by_name_.insert_or_assign(std::move(key), std::move(config));  // the old entry is dropped
}

std::optional<std::pair<ChannelConfig, std::optional<std::string>>>
ChannelConfigRegistry::resolve_by_name(std::string_view name) const {
  if (auto exact = by_name_.get(name))
    return std::pair(std::move(*exact), std::optional<std::string>());
  auto prefix = longest_matching_prefix(name);
  if (!prefix) return std::nullopt;
  auto found = prefixes_.get(std::string_view(*prefix));
  if (!found) return std::nullopt;  // gone since the scan
  return std::pair(std::move(*found), std::move(prefix));
}

std::optional<std::string> ChannelConfigRegistry::longest_matching_prefix(
    std::string_view name) const {
  std::optional<std::string> best;
  size_t best_len = 0;
  prefixes_.for_each([&](const std::string& key, const ChannelConfig&) {
    if (key.size() <= name.size() && name.starts_with(key) && key.size() >= best_len) {
      best = key;
      best_len = key.size();
    }
  });
  return best;
}

base::Result<void, RpcDefaultsError> ChannelConfigRegistry::install_rpc_service_defaults(
    std::string_view service) {
  const std::string s(service);
  auto requests = ChannelName::create(s + ".requests");
  auto probe = ChannelName::create(s + ".replies." + std::string(16, '0'));
  auto prefix_name = ChannelName::create(s + ".replies.prefix");
  if (!requests || !probe || !prefix_name)
    return base::fail(RpcDefaultsError{s});

  ChannelConfig request_config{ChannelId(*requests)};
  ChannelConfig reply_config{ChannelId(*prefix_name)};
  reply_config.require_origin_suffix = true;

  std::lock_guard lock(write_lock_);
  (void)prefixes_.insert(s + ".replies.", std::move(reply_config));  // an existing entry stays
  (void)by_name_.insert(std::string(requests->as_str()), std::move(request_config));
  return {};
}

}  // namespace zav::zura
