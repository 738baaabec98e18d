// The caller's record of its reply subscriptions: one per (target node,
// reply channel hash), naming the channel it subscribed to. The node owns
// the map and keeps what it needs of the subscription beside the name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/sharded_map.h"

namespace zav::zura {

struct ReplySubscriptionKey {
  uint64_t target = 0;
  uint64_t channel_hash = 0;
  friend bool operator==(const ReplySubscriptionKey&, const ReplySubscriptionKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ReplySubscriptionKey& k) {
    return H::combine(std::move(h), k.target, k.channel_hash);
  }
};

// Value type; `state` is the node's own.
struct ReplySubscription {
  std::string channel_name;
  std::shared_ptr<void> state;
};

using ReplySubscriptionMap = base::ShardedMap<ReplySubscriptionKey, ReplySubscription>;

// Whether an existing subscription already serves `channel_name` from
// `target`: an entry under (target, hash) recording exactly that name (two
// names that share a hash are told apart). Takes one shard's read lock.
[[nodiscard]] bool reply_subscription_covers(const ReplySubscriptionMap& subscriptions, uint64_t target,
                                             uint64_t channel_hash, std::string_view channel_name);

}  // namespace zav::zura
