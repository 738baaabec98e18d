#include "zura/node/publish.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "rt/select.h"
#include "rt/semaphore.h"
#include "zura/capability/announcement.h"
#include "zura/capability/capability_set.h"
#include "zura/channel/auth_guard.h"
#include "zura/channel/channel_config.h"
#include "zura/channel/channel_config_registry.h"
#include "zura/channel/subscriber_roster.h"
#include "zura/identity/permission_token.h"
#include "zura/identity/revocation_registry.h"
#include "zura/identity/token_cache.h"
#include "zura/identity/token_chain.h"
#include "zura/node/announcements.h"
#include "zura/node/channels.h"
#include "zura/node/event_limit.h"
#include "zura/node/publish_detail.h"
#include "zura/node/sessions.h"
#include "zura/node/subnets.h"
#include "zura/node/zura_node.h"
#include "zura/subnet/channel_visibility.h"

namespace zav::zura {

namespace {

using PayloadList = std::shared_ptr<const std::vector<base::Bytes>>;
using PublishResult = base::Result<PublishReport, bus::AdapterError>;

bool publisher_allowed(const PublishContext& ctx, const ChannelConfig& cfg, uint64_t hash) {
  CapabilitySet own_caps;
  if (auto emission = ctx.announcements->local_emission.load(); emission && emission->announcement) {
    own_caps = emission->announcement->capabilities;
  }
  const EntityId& self = ctx.keypair->entity_id();
  auto cache = ctx.channels->token_cache.load();
  std::optional<TokenChain> chain;
  if (cache) {
    if (auto token = cache->get_for_action(self, hash, kScopePublish)) chain = TokenChain::single(std::move(*token));
  }

  if (cfg.publish_caps && !cfg.publish_caps->matches(own_caps)) return false;
  if (!cfg.token_enforced()) return true;
  if (!chain || cfg.token_roots.empty() || !cache) return false;
  return chain
      ->verify_inner(kScopePublish, hash, self, cfg.token_roots, *cache->revocations(), cache->skew_secs(), true)
      .has_value();
}

// What every recipient of one publication is judged against.
struct FilterContext {
  ChannelVisibility visibility = ChannelVisibility::Global;
  const ChannelConfig* config = nullptr;  // the snapshot, if any
  bool token_protected = false;
  std::shared_ptr<SubnetGateway> gateway;
  std::shared_ptr<TokenCache> cache;
};

void revoke_subscriber(const PublishContext& ctx, const ChannelId& channel, uint64_t node) {
  ctx.channels->auth_guard->revoke_channel(node, channel.name());
  ctx.channels->roster->remove(channel, node);
  ctx.channels->retained_chains.remove(std::pair<uint64_t, uint64_t>{node, channel.hash()});
}

bool chain_admits(const PublishContext& ctx, const FilterContext& f, const ChannelId& channel, uint64_t node) {
  if (!f.cache) return false;
  const auto entity = ctx.sessions_entities(node);
  if (!entity) return false;
  const std::pair<uint64_t, uint64_t> key{node, channel.hash()};
  auto retained = ctx.channels->retained_chains.get(key);
  if (!retained || !retained->chain) return false;
  const bool ok = retained->chain
                      ->verify_inner(kScopeSubscribe, retained->hash, *entity, f.config->token_roots,
                                     *f.cache->revocations(), f.cache->skew_secs(), !retained->verified)
                      .has_value();
  if (ok && !retained->verified) {
    // Only the chain just checked earns the flag; a chain replaced meanwhile
    // by a new subscribe keeps its own.
    const auto checked = retained->chain;
    ctx.channels->retained_chains.compute(key, [&](std::optional<RetainedChain>& slot) {
      if (slot && slot->chain == checked) slot->verified = true;
    });
  }
  return ok;
}

bool recipient_admitted(const PublishContext& ctx, const FilterContext& f, const ChannelId& channel, uint64_t node) {
  if (!channel_visible_to(f.visibility, ctx.subnets->subnet, ctx.subnets->peer_subnets.get(node), f.gateway.get(),
                          channel.hash())) {
    return false;
  }
  if (!ctx.channels->auth_guard->is_authorized(node, channel)) return false;
  if (!f.token_protected) return true;
  if (chain_admits(ctx, f, channel, node)) return true;
  revoke_subscriber(ctx, channel, node);
  return false;
}

// Through the shared semaphore, so at most its permits' worth of
// deliveries of this publication are in progress at once.
rt::Task<SendOutcome> bounded_delivery(PublishContext ctx, std::shared_ptr<rt::Semaphore> permits, uint64_t node,
                                       uint64_t hash, uint64_t stream_id, PayloadList payloads,
                                       Reliability reliability) {
  auto permit = co_await permits->acquire();
  if (!permit) co_return SendOutcome{node, base::fail(bus::AdapterError::connection("publish: cancelled"))};
  auto r = co_await publish_to_peer_with(std::move(ctx), node, hash, stream_id, std::move(payloads), reliability);
  permit->release();
  co_return SendOutcome{node, std::move(r)};
}

}  // namespace

std::optional<Reliability> parse_reliability(std::string_view text) noexcept {
  if (text == "fire_and_forget") return Reliability::FireAndForget;
  if (text == "reliable") return Reliability::Reliable;
  return std::nullopt;
}

std::optional<OnFailure> parse_on_failure(std::string_view text) noexcept {
  if (text == "best_effort") return OnFailure::BestEffort;
  if (text == "fail_fast") return OnFailure::FailFast;
  if (text == "collect") return OnFailure::Collect;
  return std::nullopt;
}

uint32_t publish_credit(const std::vector<base::Bytes>& payloads) noexcept {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  uint64_t total = 68 + 16;
  for (const auto& p : payloads) {
    total += 4 + static_cast<uint64_t>(p.size());
    if (total >= kMax) return static_cast<uint32_t>(kMax);
  }
  return static_cast<uint32_t>(total);
}

std::optional<EntityId> PublishContext::sessions_entities(uint64_t node) const {
  return sessions->node_entities.get(node);
}

PublishContext PublishContext::of(const ZuraNode& node) {
  PublishContext c;
  c.socket = node.socket;
  c.sessions = node.sessions;
  c.routing = node.routing;
  c.channels = node.channels;
  c.subnets = node.subnets;
  c.announcements = node.announcements;
  c.keypair = node.keypair;
  c.node_id = node.node_id;
  c.origin_hash = node.keypair->origin_hash();
  c.default_visibility = node.config.default_channel_visibility;
  return c;
}

rt::Task<base::Result<PublishReport, bus::AdapterError>> publish_with(PublishContext ctx, PublishConfig config,
                                                                      PayloadList payloads) {
  const ChannelId& channel = config.channel;
  const uint64_t hash = channel.hash();
  // Every subscriber gets the payloads as one packet: what cannot travel is
  // refused before any subscriber's credit is taken.
  if (auto refused = packet_overflow(*payloads)) {
    co_return base::fail(bus::AdapterError::serialization(std::move(*refused)));
  }

  // Rules registered for a name prefix serve subscribers only; publishing
  // takes the exact entry or none.
  std::optional<ChannelConfig> snapshot;
  if (auto registry = ctx.channels->channel_configs.load()) {
    auto resolved = registry->resolve_by_name(channel.name().as_str());
    if (resolved && !resolved->second) snapshot.emplace(std::move(resolved->first));
  }
  if (snapshot && (snapshot->publish_caps || snapshot->token_enforced())) {
    if (!publisher_allowed(ctx, *snapshot, hash)) {
      co_return base::fail(bus::AdapterError::connection("channel: publish denied by channel ACL"));
    }
  }

  const std::vector<uint64_t> candidates = ctx.channels->roster->dispatch_recipients(channel);

  FilterContext f;
  f.visibility = snapshot ? snapshot->visibility : ctx.default_visibility;
  f.config = snapshot ? &*snapshot : nullptr;
  f.token_protected = snapshot && snapshot->token_enforced();
  // The gateway's decision counters are atomics of a gateway built
  // mutable; the slot hands it out as const only to keep readers from
  // replacing its tables.
  f.gateway = std::const_pointer_cast<SubnetGateway>(ctx.subnets->subnet_gateway.load());
  f.cache = ctx.channels->token_cache.load();

  std::vector<uint64_t> recipients;
  recipients.reserve(candidates.size());
  for (uint64_t n : candidates) {
    if (recipient_admitted(ctx, f, channel, n)) recipients.push_back(n);
  }

  PublishReport report;
  report.attempted = recipients.size();
  if (recipients.empty()) co_return report;

  const uint64_t stream_id = publication_stream_id(hash);

  if (config.on_failure == OnFailure::FailFast) {
    for (uint64_t n : recipients) {
      auto r = co_await publish_to_peer_with(ctx, n, hash, stream_id, payloads, config.reliability);
      if (!r) {
        report.errors.emplace_back(n, std::move(r.error()));
        break;
      }
      ++report.delivered;
    }
    co_return report;
  }

  auto permits = std::make_shared<rt::Semaphore>(std::max<uint32_t>(config.max_inflight, 1));
  std::vector<rt::Task<SendOutcome>> sends;
  sends.reserve(recipients.size());
  for (uint64_t n : recipients) {
    sends.push_back(bounded_delivery(ctx, permits, n, hash, stream_id, payloads, config.reliability));
  }
  auto outcomes = co_await rt::join_all(std::move(sends));
  for (auto& o : outcomes) {
    if (o.result) {
      ++report.delivered;
    } else {
      report.errors.emplace_back(o.node, std::move(o.result.error()));
    }
  }

  if (config.on_failure == OnFailure::BestEffort && report.delivered == 0) {
    const auto& [first, err] = report.errors.front();
    co_return base::fail(bus::AdapterError::connection(
        fmt::format("all {} peers failed (first: {:#x}: {})", report.attempted, first, err.to_string())));
  }
  co_return report;
}

rt::Task<base::Result<PublishReport, bus::AdapterError>> ZuraNode::publish_many(PublishConfig config,
                                                                                std::vector<base::Bytes> payloads) {
  return publish_with(PublishContext::of(*this), std::move(config),
                      std::make_shared<const std::vector<base::Bytes>>(std::move(payloads)));
}

rt::Task<base::Result<PublishReport, bus::AdapterError>> ZuraNode::publish(PublishConfig config,
                                                                           base::Bytes payload) {
  std::vector<base::Bytes> one;
  one.push_back(std::move(payload));
  return publish_many(std::move(config), std::move(one));
}

}  // namespace zav::zura
