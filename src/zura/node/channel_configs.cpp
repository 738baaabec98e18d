// The token sweep's pass: chains retained for subscriptions to
// token-protected channels are re-verified in full, so a subscription whose
// chain expired or was revoked ends even where nothing is published.
#include "zura/channel/auth_guard.h"
#include "zura/channel/channel_config_registry.h"
#include "zura/channel/channel_id.h"
#include "zura/channel/subscriber_roster.h"
#include "zura/identity/token_cache.h"
#include "zura/identity/token_chain.h"
#include "zura/node/channels.h"
#include "zura/node/sessions.h"
#include "zura/node/stream_control.h"

namespace zav::zura {

void token_sweep_pass(NodeChannels& channels, const NodeSessions& sessions) {
  auto cache = channels.token_cache.load();
  auto registry = channels.channel_configs.load();
  if (!cache || !registry || !channels.roster) return;
  std::vector<std::pair<uint64_t, EntityId>> subscribers;
  sessions.node_entities.for_each([&](const uint64_t& n, const EntityId& e) { subscribers.emplace_back(n, e); });
  for (const auto& [n, e] : subscribers) {
    for (const auto& c : channels.roster->channels_for_peer(n)) {
      auto resolved = registry->resolve_by_name(c.name().as_str());
      if (!resolved) continue;
      const ChannelConfig& config = resolved->first;
      if (!config.token_enforced()) continue;
      const std::pair<uint64_t, uint64_t> key{n, c.hash()};
      bool valid = false;
      channels.retained_chains.read(key, [&](const RetainedChain& r) {
        if (!r.chain) return;
        valid = r.chain
                    ->verify_inner(kScopeSubscribe, r.hash, e, config.token_roots, *cache->revocations(),
                                   cache->skew_secs(), true)
                    .has_value();
      });
      if (valid) continue;
      if (channels.auth_guard) channels.auth_guard->revoke_channel(n, c.name());
      channels.roster->remove(c, n);
      (void)channels.retained_chains.remove(key);
    }
  }
}

}  // namespace zav::zura
