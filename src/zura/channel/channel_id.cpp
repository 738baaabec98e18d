#include "zura/channel/channel_id.h"

#include <string>

#include "base/xxh3.h"

namespace zav::zura {

ChannelId::ChannelId(ChannelName name) : name_(std::move(name)), hash_(channel_hash(name_.as_str())) {}

uint64_t channel_hash(std::string_view name) noexcept { return base::xxh3_64(name); }

uint64_t queue_group_hash(std::string_view channel, std::string_view group) {
  std::string key;
  key.reserve(channel.size() + 1 + group.size());
  key.append(channel).push_back('#');
  key.append(group);
  return base::xxh3_64(key);
}

}  // namespace zav::zura
