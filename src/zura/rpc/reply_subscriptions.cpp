#include "zura/rpc/reply_subscriptions.h"

namespace zav::zura {

bool reply_subscription_covers(const ReplySubscriptionMap& subscriptions, uint64_t target, uint64_t channel_hash,
                               std::string_view channel_name) {
  return subscriptions
      .read(ReplySubscriptionKey{target, channel_hash},
            [&](const ReplySubscription& s) { return s.channel_name == channel_name; })
      .value_or(false);
}

}  // namespace zav::zura
