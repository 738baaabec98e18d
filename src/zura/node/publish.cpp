#include "zura/node/publish.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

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
#include "zura/node/publish_send.h"
#include "zura/node/sessions.h"
#include "zura/node/subnets.h"
#include "zura/node/zura_node.h"
#include "zura/subnet/channel_visibility.h"
#include "zura/transport/zav_socket.h"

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

// The datagrams of one fan-out leave in batches of at most this many,
// one socket call per batch where the OS takes them all.
constexpr size_t kMaxFanoutBatch = 64;

// Deliveries to `recipients[from, to)`, sealed first and then handed to
// the socket together; each recipient's outcome lands in `results` at its
// own index. Awaited at once by the publication that owns the spans.
rt::Task<void> deliver_batch(const PublishContext& ctx, std::span<const uint64_t> recipients, uint64_t hash,
                             uint64_t stream_id, const std::vector<base::Bytes>& payloads, Reliability reliability,
                             std::span<base::Result<void, bus::AdapterError>> results) {
  std::vector<PreparedDelivery> ready;
  std::vector<size_t> index;
  ready.reserve(recipients.size());
  index.reserve(recipients.size());
  for (size_t i = 0; i < recipients.size(); ++i) {
    auto p = prepare_delivery(ctx, recipients[i], hash, stream_id, payloads, reliability);
    if (!p) {
      results[i] = base::fail(publish_error(recipients[i], std::move(p.error())));
      continue;
    }
    ready.push_back(std::move(*p));
    index.push_back(i);
  }
  if (ready.empty()) co_return;
  std::vector<OutDatagram> out;
  out.reserve(ready.size());
  for (const auto& d : ready) out.push_back(OutDatagram{d.datagram.span(), d.destination});
  std::vector<std::error_code> errors(ready.size());
  (void)co_await ctx.socket->send_batch(out, errors);  // each datagram's fate is in `errors`
  for (size_t k = 0; k < ready.size(); ++k) {
    if (errors[k]) {
      // Dropping the delivery below gives its credit back.
      results[index[k]] = base::fail(delivery_send_error(errors[k]));
    } else {
      delivery_sent(ready[k]);
    }
  }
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

uint32_t publish_credit(std::span<const base::Bytes> payloads) noexcept {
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

  // A batch holds at most max_inflight deliveries: that many sends are in
  // progress at once, as the option promises.
  const size_t window = std::min<size_t>(std::max<uint32_t>(config.max_inflight, 1), kMaxFanoutBatch);
  std::vector<base::Result<void, bus::AdapterError>> results(recipients.size());
  const std::span<const uint64_t> all(recipients);
  for (size_t from = 0; from < all.size(); from += window) {
    const size_t n = std::min(window, all.size() - from);
    co_await deliver_batch(ctx, all.subspan(from, n), hash, stream_id, *payloads, config.reliability,
                           std::span(results).subspan(from, n));
  }
  for (size_t i = 0; i < recipients.size(); ++i) {
    if (results[i]) {
      ++report.delivered;
    } else {
      report.errors.emplace_back(recipients[i], std::move(results[i].error()));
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
