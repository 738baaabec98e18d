#include "zura/node/membership_intake.h"

#include <fmt/format.h>

#include <string>
#include <variant>

#include "zura/capability/capability_filter.h"
#include "zura/capability/capability_set.h"
#include "zura/channel/auth_guard.h"
#include "zura/channel/channel_config.h"
#include "zura/channel/channel_config_registry.h"
#include "zura/channel/channel_id.h"
#include "zura/channel/subscriber_roster.h"
#include "zura/fold/capability_bridge.h"
#include "zura/fold/capability_fold.h"
#include "zura/identity/revocation_registry.h"
#include "zura/identity/token_cache.h"
#include "zura/identity/token_chain.h"
#include "zura/node/channels.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/folds.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"
#include "zura/node/subnets.h"
#include "zura/node/zura_node.h"
#include "zura/subnet/channel_visibility.h"

namespace zav::zura {

namespace {

SubscribeVerdict accepted() { return {true, std::nullopt}; }
SubscribeVerdict refused(AckReason r) { return {false, r}; }

// Reply channels carry the caller's origin hash after the matched prefix.
// Callers name it in sixteen zero-padded digits; the unpadded form names
// the same origin, so both bind the channel to the one caller.
bool origin_suffix_matches(std::string_view channel, std::string_view prefix, uint64_t origin) {
  if (channel.size() < prefix.size() || channel.substr(0, prefix.size()) != prefix) return false;
  const std::string_view rest = channel.substr(prefix.size());
  return rest == fmt::format("{:016x}", origin) || rest == fmt::format("{:x}", origin);
}

// The caller origin a reply channel "<service>.replies.<hex>" names; nothing
// for any other channel. The origin is public, so the name alone proves
// nothing: only the caller it names may hold the channel.
std::optional<uint64_t> reply_channel_origin(std::string_view channel) {
  constexpr std::string_view kReplies = ".replies.";
  const size_t at = channel.rfind(kReplies);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view hex = channel.substr(at + kReplies.size());
  if (hex.empty() || hex.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : hex) {
    const bool digit = c >= '0' && c <= '9', letter = c >= 'a' && c <= 'f';
    if (!digit && !letter) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(digit ? c - '0' : c - 'a' + 10);
  }
  return v;
}

// The decision proper, from step to step; the first refusal decides.
SubscribeVerdict decide(DispatchCtx& ctx, uint64_t peer, const membership::Subscribe& sub, const ChannelId& id,
                        std::shared_ptr<const TokenChain>& keep_chain, uint64_t& keep_hash) {
  NodeChannels& ch = *ctx.channels;
  if (ZuraNode::is_auth_throttled(peer, ch.auth_failures, ctx.auth_failure_threshold)) return refused(AckReason::RateLimited);
  if (!ch.roster->is_subscribed(peer, id) && ch.roster->channels_for_peer_count(peer) >= ctx.max_channels_per_peer) {
    return refused(AckReason::TooManyChannels);
  }
  if (auto origin = reply_channel_origin(sub.channel.as_str())) {
    const std::optional<EntityId> caller = ctx.sessions->node_entities.get(peer);
    if (!caller || caller->origin_hash() != *origin) return refused(AckReason::Unauthorized);
  }
  auto registry = ch.channel_configs.load();
  if (!registry) return accepted();
  auto resolved = registry->resolve_by_name(sub.channel.as_str());
  if (!resolved) return refused(AckReason::UnknownChannel);
  const ChannelConfig& cfg = resolved->first;
  const std::optional<std::string>& prefix = resolved->second;
  const uint64_t h = id.hash();

  // The gateway's decision counters are atomics of a gateway built
  // mutable; the slot hands it out as const only to keep readers from
  // replacing its tables.
  auto gateway = ctx.subnets->subnet_gateway.load();
  if (!channel_visible_to(cfg.visibility, ctx.subnets->subnet, ctx.subnets->peer_subnets.get(peer),
                          const_cast<SubnetGateway*>(gateway.get()), h)) {
    return refused(AckReason::Unauthorized);
  }

  const std::optional<EntityId> entity = ctx.sessions->node_entities.get(peer);
  if (cfg.require_origin_suffix) {
    if (!entity || !prefix || !origin_suffix_matches(sub.channel.as_str(), *prefix, entity->origin_hash())) {
      return refused(AckReason::Unauthorized);
    }
  }

  const bool enforced = cfg.token_enforced();
  auto cache = ch.token_cache.load();
  if (enforced && !cache) return refused(AckReason::Unauthorized);

  std::shared_ptr<const TokenChain> chain;
  if (sub.token && !sub.token->empty()) {
    auto decoded = TokenChain::from_bytes(*sub.token);
    if (decoded) chain = std::make_shared<const TokenChain>(std::move(*decoded));
  }

  const bool group_rule = sub.queue_group && cfg.queue_group_policy != QueueGroupPolicy::Open;
  if (!cfg.subscribe_caps && !enforced && !group_rule) return accepted();

  CapabilitySet caps;
  if (ctx.folds && ctx.folds->capability_fold) {
    if (auto known = synthesize_capability_set_if_known(*ctx.folds->capability_fold, peer)) caps = std::move(*known);
  }
  const RevocationRegistry empty_revocations;
  const RevocationRegistry& revocations = cache ? *cache->revocations() : empty_revocations;
  const uint64_t skew = cache ? cache->skew_secs() : 0;
  const auto caps_ok = [&] { return !cfg.subscribe_caps || cfg.subscribe_caps->matches(caps); };

  bool ok = false;
  uint64_t hash_kept = h;
  if (!entity) {
    if (enforced || group_rule) return refused(AckReason::Unauthorized);
    ok = caps_ok();
  } else if (sub.queue_group && cfg.queue_group_policy == QueueGroupPolicy::Closed) {
    return refused(AckReason::Unauthorized);
  } else if (sub.queue_group && cfg.queue_group_policy == QueueGroupPolicy::RequireToken) {
    ok = cfg.can_join_queue_group(*entity, sub.channel.as_str(), *sub.queue_group, chain.get(), revocations, skew) &&
         caps_ok();
    hash_kept = queue_group_hash(sub.channel.as_str(), *sub.queue_group);
  } else {
    ok = cfg.can_subscribe(caps, *entity, h, chain.get(), revocations, skew);
  }
  if (!ok) return refused(AckReason::Unauthorized);
  keep_chain = std::move(chain);
  keep_hash = hash_kept;
  return accepted();
}

void answer(DispatchCtx& ctx, uint64_t peer, uint64_t nonce, const SubscribeVerdict& v) {
  send_membership_ack_via(NodeSender::of(ctx), peer, nonce, v.accepted, v.reason);
}

void handle_unsubscribe(DispatchCtx& ctx, uint64_t peer, const membership::Unsubscribe& msg) {
  NodeChannels& ch = *ctx.channels;
  const ChannelId id(msg.channel);
  ch.auth_guard->revoke_channel(peer, msg.channel);
  ch.retained_chains.remove(std::pair<uint64_t, uint64_t>{peer, id.hash()});
  ch.roster->remove(id, peer);
  answer(ctx, peer, msg.request_id, accepted());
}

void handle_ack(DispatchCtx& ctx, uint64_t peer, const membership::Ack& ack) {
  // Only the publisher the request went to may answer it; an Ack from any
  // other peer leaves the waiter for the right one.
  auto waiter = ctx.channels->membership_waiters.remove_if(
      ack.request_id, [&](const MembershipWaiter& w) { return w.expected_peer == peer; });
  if (!waiter || !waiter->reply) return;
  (void)waiter->reply->send(ack);
}

}  // namespace

SubscribeVerdict admit_subscribe(DispatchCtx& ctx, uint64_t peer_node_id, const membership::Subscribe& sub) {
  NodeChannels& ch = *ctx.channels;
  const ChannelId id(sub.channel);
  std::shared_ptr<const TokenChain> chain;
  uint64_t hash_kept = id.hash();
  SubscribeVerdict v = decide(ctx, peer_node_id, sub, id, chain, hash_kept);
  if (v.accepted) {
    if (chain) {
      ch.retained_chains.insert_or_assign(std::pair<uint64_t, uint64_t>{peer_node_id, id.hash()},
                                          RetainedChain{chain, false, hash_kept});
    }
    ch.auth_guard->allow_channel(peer_node_id, sub.channel);
    ch.roster->add_with_mode(id, peer_node_id, sub.queue_group);
    ZuraNode::clear_auth_failures(peer_node_id, ch.auth_failures);
  } else if (v.reason == AckReason::Unauthorized || v.reason == AckReason::UnknownChannel) {
    ZuraNode::record_auth_failure(peer_node_id, ctx);
  }
  return v;
}

void handle_membership_event(DispatchCtx& ctx, uint64_t peer_node_id, std::span<const uint8_t> event) {
  auto msg = membership::decode(event);
  if (!msg) return;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, membership::Subscribe>) {
          answer(ctx, peer_node_id, m.request_id, admit_subscribe(ctx, peer_node_id, m));
        } else if constexpr (std::is_same_v<T, membership::Unsubscribe>) {
          handle_unsubscribe(ctx, peer_node_id, m);
        } else {
          handle_ack(ctx, peer_node_id, m);
        }
      },
      *msg);
}

void handle_membership_frame(DispatchCtx& ctx, uint64_t peer_node_id, std::span<const base::Bytes> events) {
  for (const auto& ev : events) handle_membership_event(ctx, peer_node_id, ev.span());
}

}  // namespace zav::zura
