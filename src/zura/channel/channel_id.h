// A channel name with its 64-bit hash (XXH3-64, seed 0, over the name's
// bytes): the key of channel tables, what permission tokens name, and, in
// its low 16 bits, the channel hint of packet headers. Computed once.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "zura/channel/channel_name.h"

namespace zav::zura {

// Immutable; safe for concurrent use.
class ChannelId {
 public:
  explicit ChannelId(ChannelName name);

  [[nodiscard]] const ChannelName& name() const noexcept { return name_; }
  [[nodiscard]] uint64_t hash() const noexcept { return hash_; }

  friend bool operator==(const ChannelId& a, const ChannelId& b) noexcept {
    return a.hash_ == b.hash_ && a.name_ == b.name_;
  }
  template <class H>
  friend H AbslHashValue(H h, const ChannelId& c) {
    return H::combine(std::move(h), c.hash_);
  }

 private:
  ChannelName name_;
  uint64_t hash_;
};

// The 64-bit hash of a channel name's text.
[[nodiscard]] uint64_t channel_hash(std::string_view name) noexcept;

// The key of queue group `group` of `channel`: XXH3-64 (seed 0) of
// channel + '#' + group. The group text is not validated.
[[nodiscard]] uint64_t queue_group_hash(std::string_view channel, std::string_view group);

}  // namespace zav::zura

template <>
struct std::hash<zav::zura::ChannelId> {
  size_t operator()(const zav::zura::ChannelId& c) const noexcept { return c.hash(); }
};
