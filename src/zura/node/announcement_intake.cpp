#include "zura/node/announcement_intake.h"

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <set>
#include "base/clock.h"
#include "rt/runtime.h"
#include "zura/capability/announcement.h"
#include "zura/fold/capability_bridge.h"
#include "zura/org/revocation.h"
#include "zura/identity/token_cache.h"
#include "zura/node/announcements.h"
#include "zura/node/channels.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/folds.h"
#include "zura/node/inbound/receive.h"
#include "zura/node/org.h"
#include "zura/node/peer_transition.h"
#include "zura/node/routing.h"
#include "zura/node/send.h"
#include "zura/node/sensing.h"
#include "zura/node/sessions.h"
#include "zura/node/subnets.h"
#include "zura/subnet/subnet_policy.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"

namespace zav::zura {

namespace {

// The JSON reader stops at the end of the document; only whitespace may
// follow it.
std::string_view trim_trailing_whitespace(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool expired_beyond_skew(const DispatchCtx& ctx, const CapabilityAnnouncement& a) {
  uint64_t skew = 0;
  if (auto cache = ctx.channels->token_cache.load()) skew = cache->skew_secs();
  const uint64_t born = a.timestamp_ns / 1'000'000'000ull;
  const uint64_t end = born + a.ttl_secs;  // no overflow: born < 2^35, ttl < 2^32
  const uint64_t now = base::wall_now_ns() / 1'000'000'000ull;
  return end < now && now - end > skew;
}

bool allow_lists_fit(const CapabilityAnnouncement& a) {
  return a.allowed_nodes.size() <= kMaxAllowListEntries && a.allowed_subnets.size() <= kMaxAllowListEntries &&
         a.allowed_groups.size() <= kMaxAllowListEntries;
}

rt::Task<void> forward_task(NodeSender sender, std::vector<PeerRecipient> recipients, base::Bytes bytes) {
  for (const auto& r : recipients) {
    auto sent = co_await send_subprotocol_to_node(sender, r.node_id, kCapabilityAnnouncementSubprotocol, bytes);
    (void)sent;
  }
}

void install_relayed_route(DispatchCtx& ctx, uint64_t sender, const CapabilityAnnouncement& a) {
  auto addr = ctx.sessions->node_to_addr->get(sender);
  if (!addr) return;
  const auto metric = static_cast<uint16_t>(static_cast<uint16_t>(a.hop_count) + 2);
  auto& table = *ctx.routing->router->routing_table();
  // Only an address whose session belongs to the sender vouches for the
  // route; any other stays a plain offer.
  if (ctx.sessions->addr_to_node.get(*addr) == sender) {
    table.add_authenticated_route_with_metric(a.node_id, *addr, sender, metric);
  } else {
    table.add_route_with_metric(a.node_id, *addr, metric);
  }
}

void handle_one(DispatchCtx& ctx, uint64_t sender, std::span<const uint8_t> event) {
  const std::string_view text(reinterpret_cast<const char*>(event.data()), event.size());
  auto decoded = CapabilityAnnouncement::from_json(trim_trailing_whitespace(text));
  if (!decoded) return;
  CapabilityAnnouncement ann = std::move(*decoded);
  if (!allow_lists_fit(ann)) return;
  const bool direct = ann.hop_count == 0;
  if (direct && ann.node_id != sender) return;
  if (ann.node_id == ctx.node_id) return;
  // A direct copy and a relayed one are separate records.
  auto& seen = *ctx.announcements->seen_announcements;
  const SeenAnnouncementKey key{ann.node_id, ann.version, direct};
  if (seen.contains(key)) return;
  // Once its lifetime is over a signed announcement is history: without
  // this a copy captured earlier could be replayed after the seen record
  // and the fold entry are gone.
  if (expired_beyond_skew(ctx, ann)) return;

  const bool signed_ = ann.signature.has_value();
  if (!signed_ && ctx.require_signed_capabilities) return;
  if (signed_ && ann.verify() != AnnouncementVerification::Valid) return;
  if (ann.entity_id.node_id() != ann.node_id) return;

  if (signed_ && direct) {
    if (commit_peer_transition(PeerStateCtx::of(ctx), sender, ann.entity_id) == EntityBinding::Refused) return;
    if (ctx.subnets && ctx.subnets->subnet_policy) {
      ctx.subnets->peer_subnets.insert_or_assign(sender, ctx.subnets->subnet_policy->assign(ann.capabilities));
    }
  }

  seen.insert_or_assign(key, base::mono_now());

  if (!direct) install_relayed_route(ctx, sender, ann);

  if (ann.hop_count <= kMaxForwardedAnnouncementHop) {
    CapabilityAnnouncement copy = ann;
    copy.hop_count = static_cast<uint8_t>(ann.hop_count + 1);
    forward_capability_announcement(ctx, base::Bytes(copy.to_bytes()), ann.node_id, sender);
  }

  ann.strip_reserved_metadata();
  if (sender != ctx.node_id) filter_unauthorized_heat_tags(ann.capabilities);
  if (ctx.folds && ctx.folds->capability_fold) {
    ingest_announcement_with_owner_projection(*ctx.folds->capability_fold, ctx.org->org_revocation_store, ann,
                                              signed_);
  }

  if (ctx.sensing_enabled) {
    auto& changes = ctx.sensing->sensing_changes;
    changes.send(*changes.borrow() + 1);
  }
  (void)ctx.sessions->ack_range_support.remove(ann.node_id);
}

}  // namespace

void handle_capability_announcement(DispatchCtx& ctx, uint64_t sender, std::span<const base::Bytes> events) {
  for (const auto& e : events) handle_one(ctx, sender, e.span());
}

void forward_capability_announcement(const DispatchCtx& ctx, base::Bytes bytes, uint64_t origin, uint64_t sender) {
  auto runtime = rt::Runtime::current();
  if (!runtime) return;
  const auto toward_origin = ctx.routing->router->routing_table()->lookup(origin);
  std::vector<PeerRecipient> recipients;
  for (auto& r : snapshot_peers(*ctx.sessions, sender)) {
    // The peer on the path back to the origin has it already.
    if (toward_origin && r.addr == *toward_origin) continue;
    if (ctx.sessions->partitioned_addrs.contains(r.addr)) continue;
    recipients.push_back(std::move(r));
  }
  if (recipients.empty()) return;
  rt::spawn(runtime, forward_task(NodeSender::of(ctx), std::move(recipients), std::move(bytes))).detach();
}

void filter_unauthorized_heat_tags(CapabilitySet& set) {
  std::set<std::string, std::less<>> chains;
  for (const auto& t : set.tags) {
    if (t.form() != Tag::Form::Reserved || t.prefix() != "causal:") continue;
    const std::string_view v = t.rest();
    chains.insert(std::string(v.substr(0, v.find_first_of(":["))));
  }
  size_t blob_budget = kMaxBlobHeatTags;
  for (auto it = set.tags.begin(); it != set.tags.end();) {
    auto cur = it++;
    if (cur->form() != Tag::Form::Reserved || cur->prefix() != "heat:") continue;
    const std::string_view v = cur->rest();
    bool keep = false;
    if (v.starts_with("blob:")) {
      keep = blob_budget > 0;
      if (keep) --blob_budget;
    } else {
      keep = !chains.empty() && chains.contains(v.substr(0, v.find('=')));
    }
    if (!keep) set.tags.erase(cur);
  }
}

void ingest_announcement_with_owner_projection(Fold<CapabilityFoldKind>& fold,
                                               const base::Slot<org::OrgRevocationStore>& revocation,
                                               const CapabilityAnnouncement& announcement, bool signed_) {
  auto store = revocation.load();
  (void)project_announcement(fold, announcement, signed_, store.get());
}

}  // namespace zav::zura
