// ChannelConfigRegistry: a node's channel configurations, by exact name and
// by name prefix (the RPC reply channels). Entries are added or replaced,
// never removed.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/sharded_map.h"
#include "zura/channel/channel_config.h"
#include "zura/channel/channel_config_serve_error.h"

namespace zav::zura {

// Safe for concurrent use. Writers serialise on `write_lock_` and then
// take one shard lock; readers take shard read locks only.
class ChannelConfigRegistry {
 public:
  ChannelConfigRegistry() = default;
  ChannelConfigRegistry(const ChannelConfigRegistry&) = delete;
  ChannelConfigRegistry& operator=(const ChannelConfigRegistry&) = delete;

  // Stores under the name's text, replacing what was there.
  void insert(ChannelConfig config);

  // Runs f(const ChannelConfig&) on the configuration for `name` (the exact
  // entry, else the longest matching prefix's) under its shard's read lock;
  // false when there is none. f must copy what it needs and must not write
  // to this registry.
  template <class F>
  bool get_by_name(std::string_view name, F&& f) const {
    if (by_name_.read(name, f)) return true;
    auto prefix = longest_matching_prefix(name);
    return prefix && prefixes_.read(std::string_view(*prefix), f);
  }
  // A copy and the matched prefix key (absent for an exact match).
  [[nodiscard]] std::optional<std::pair<ChannelConfig, std::optional<std::string>>> resolve_by_name(
      std::string_view name) const;
  [[nodiscard]] std::optional<std::string> longest_matching_prefix(std::string_view name) const;

  // Adds, when absent, the open request channel service + ".requests" and
  // the prefix service + ".replies." bound to each caller's origin hash.
  [[nodiscard]] base::Result<void, RpcDefaultsError> install_rpc_service_defaults(std::string_view service);

 private:
  base::ShardedMap<std::string, ChannelConfig> by_name_;
  base::ShardedMap<std::string, ChannelConfig> prefixes_;
  std::mutex write_lock_;
};

}  // namespace zav::zura
