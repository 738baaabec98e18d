// The node's own announcements: assembly and signing (one attempt), the
// driver that re-runs stale attempts and its entry points, the bytes for
// sending, the broadcast, the push to a new peer and the corrective-
// announcement budget.
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "base/text_debug.h"
#include "rt/time.h"
#include "zura/capability/announcement.h"
#include "zura/capability/capability_set.h"
#include "zura/capability/proximity.h"
#include "zura/capability/tool_capability.h"
#include "zura/fold/capability_bridge.h"
#include "zura/org/revocation.h"
#include "zura/node/announcements.h"
#include "zura/node/folds.h"
#include "zura/node/org.h"
#include "zura/node/routing.h"
#include "zura/node/rpc_tables.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"
#include "zura/node/traversal.h"
#include "zura/node/zura_node.h"

namespace zav::zura {

namespace {

using bus::AdapterError;
using AnnounceResult = ZuraNode::AnnounceResult;

constexpr base::Duration kDefaultAnnounceTtl = base::Duration::from_secs(300);
constexpr uint8_t kAnnounceRuns = 3;
constexpr int kMaxSendPasses = 16;
constexpr uint16_t kAnnouncementSubprotocol = 0x0C00;
constexpr uint16_t kScopedAnnouncementSubprotocol = 0x0C04;
constexpr uint8_t kScopedFrameVersion = 1;
constexpr std::string_view kAckRangesTag = "zav.reliable.stream_ack_ranges@1";
constexpr base::Duration kCorrectiveWindow = base::Duration::from_secs(10);
constexpr uint32_t kCorrectivePerWindow = 8;

uint64_t unix_secs() { return base::wall_now_ns() / 1'000'000'000ull; }

uint32_t ttl_field(base::Duration ttl) {
  return static_cast<uint32_t>(std::min<uint64_t>(ttl.secs(), std::numeric_limits<uint32_t>::max()));
}

std::string_view nat_tag(uint8_t nat_class) {
  switch (nat_class) {
    case 1: return "nat:open";
    case 2: return "nat:cone";
    case 3: return "nat:symmetric";
    default: return "nat:unknown";
  }
}

// Waits for the announce lock in arrival order, at most `limit`.
rt::Task<std::optional<rt::MutexGuard>> lock_announce_mu(std::shared_ptr<NodeAnnouncements> a) {
  if (auto g = a->announce_mu.try_lock()) co_return std::move(*g);
  auto r = co_await rt::timeout(a->announce_lock_limit, a->announce_mu.lock());
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

AdapterError lock_refused(const NodeAnnouncements& a) {
  return AdapterError::connection("announce: the announce lock was not obtainable within " +
                                  base::duration_debug(a.announce_lock_limit) +
                                  "; refusing rather than blocking an exported call indefinitely");
}

CapabilityAnnouncement build_announcement(const ZuraNode& node, CapabilitySet caps, uint64_t version,
                                          base::Duration ttl, std::optional<base::SocketAddr> reflex,
                                          std::optional<org::OrgMembershipCert> owner_cert) {
  CapabilityAnnouncement a;
  a.node_id = node.node_id;
  a.entity_id = node.keypair->entity_id();
  a.version = version;
  a.timestamp_ns = base::wall_now_ns();
  a.ttl_secs = ttl_field(ttl);
  a.capabilities = std::move(caps);
  a.reflex_addr = reflex;
  a.owner_cert = std::move(owner_cert);
  return a;
}

void self_index(const ZuraNode& node, const CapabilityAnnouncement& a, bool signed_) {
  auto store = node.org->org_revocation_store.load();
  // A refused apply leaves the fold as it was; the announcement goes on.
  (void)project_announcement(*node.folds->capability_fold, a, signed_, store.get());
}

// Undoes an interval claim that sent nothing, unless a later send took it.
void undo_interval_claim(NodeAnnouncements& a, uint64_t m, std::optional<base::MonoTime> previous) {
  std::lock_guard lk(a.announce_rate_mu);
  if (a.announce_rate.send_seq == m) a.announce_rate.last_sent = previous;
}

void raise_broadcast_generation(NodeAnnouncements& a, uint64_t generation) {
  std::lock_guard lk(a.announce_rate_mu);
  a.announce_rate.broadcast_generation = std::max(a.announce_rate.broadcast_generation, generation);
}

// One announce attempt. Everything up to the release of the announce lock
// runs without suspending; only the broadcast waits.
rt::Task<AnnounceResult> announce_attempt(std::shared_ptr<ZuraNode> node, std::optional<CapabilitySet> caps,
                                          base::Duration ttl, bool sign, bool force) {
  auto& ann = *node->announcements;
  ann.counters.attempts.fetch_add(1, std::memory_order_relaxed);
  auto guard = co_await lock_announce_mu(node->announcements);
  if (!guard) co_return base::fail(lock_refused(ann));

  CapabilitySet w;
  if (caps) {
    ann.user_caps.store(std::make_shared<const CapabilitySet>(*caps));
    w = std::move(*caps);
  } else if (auto base = ann.user_caps.load()) {
    w = *base;
  }

  const auto& services = *node->rpc->local_services;
  const uint64_t gen = services.change_count();
  if (services.size() > 0) {
    for (const auto& name : services.public_snapshot()) w = std::move(w).add_tag("zrpc:" + name);
    // Services for the owner organisation or grantees only travel sealed.
    for (const auto& name : services.owner_scoped_snapshot()) w = std::move(w).remove_tag("zrpc:" + name);
    for (const auto& name : services.granted_snapshot()) w = std::move(w).remove_tag("zrpc:" + name);
  }

  const auto& tools = *ann.tool_metadata;
  if (!tools.empty()) {
    auto list = tools.snapshot();
    std::vector<ToolCapability> records;
    records.reserve(list->size());
    for (const auto& d : *list) {
      ToolCapability t;
      t.tool_id = d.tool_id;
      t.name = d.name;
      t.version = d.version;
      t.input_schema = d.input_schema;
      t.output_schema = d.output_schema;
      t.requires_ = d.requires_;
      t.estimated_time_ms = d.estimated_time_ms;
      t.stateless = d.stateless;
      records.push_back(std::move(t));
    }
    w = std::move(w).add_tools(std::move(records));
    for (const auto& d : *list) {
      w = std::move(w).add_tag("ai-tool:" + d.tool_id);
      const std::string key = "tool::" + d.tool_id + "::";
      if (d.description) w = std::move(w).with_metadata(key + "description", *d.description);
      if (d.streaming) w = std::move(w).with_metadata(key + "streaming", "1");
      if (!d.tags.empty()) {
        std::string joined;
        for (size_t i = 0; i < d.tags.size(); ++i) {
          if (i) joined.push_back(',');
          joined += d.tags[i];
        }
        w = std::move(w).with_metadata(key + "tags", std::move(joined));
      }
      if (d.pricing_terms) w = std::move(w).with_metadata(key + "pricing_terms", *d.pricing_terms);
    }
  }

  if (node->config.ack_ranges_enabled) w = std::move(w).add_tag(kAckRangesTag);

  const uint64_t version = node->announcements->announce_version->fetch_add(1, std::memory_order_acq_rel) + 1;

  std::optional<base::SocketAddr> reflex;
  {
    auto& tr = *node->traversal;
    // The override writers change class and address together under it.
    std::lock_guard lk(tr.reflex_override_lock);
    uint8_t nat_class = tr.nat_class.load(std::memory_order_acquire);
    if (nat_class > 3) nat_class = 0;
    if (auto r = tr.reflex_addr.load()) reflex = *r;
    absl::erase_if(w.tags, [](const Tag& t) { return t.to_string().starts_with("nat:"); });
    w = std::move(w).add_tag(nat_tag(nat_class));
  }

  node->routing->proximity->set_local_capabilities(w);

  const uint64_t t = unix_secs();
  auto owner_cert = node->owner_cert_for_emission_at(t);

  CapabilityAnnouncement a = build_announcement(*node, w, version, ttl, reflex, owner_cert);
  if (sign) (void)a.sign(*node->keypair);

  const auto owner_scoped = services.owner_scoped_snapshot();
  const auto granted = services.granted_snapshot();
  std::vector<base::Bytes> envelopes;
  CapabilityAnnouncement s;
  if (owner_scoped.empty() && granted.empty()) {
    s = a;
  } else {
    CapabilitySet all = w;
    for (const auto& name : owner_scoped) all = std::move(all).add_tag("zrpc:" + name);
    for (const auto& name : granted) all = std::move(all).add_tag("zrpc:" + name);
    s = build_announcement(*node, std::move(all), version, ttl, reflex, owner_cert);
    if (sign) (void)s.sign(*node->keypair);
    // Sealed envelopes need an installed authority with an owner
    // certificate; without one there is nothing to seal.
  }

  self_index(*node, s, sign);

  auto emission = std::make_shared<LocalCapabilityEmission>();
  emission->announcement = std::make_shared<const CapabilityAnnouncement>(std::move(a));
  emission->scoped_envelopes = std::move(envelopes);
  emission->generation = gen;
  ann.local_emission.store(std::move(emission));

  uint64_t m = 0;
  std::optional<base::MonoTime> previous;
  std::optional<std::pair<base::Duration, uint64_t>> defer;
  bool throttled = false;
  {
    std::lock_guard lk(ann.announce_rate_mu);
    auto& r = ann.announce_rate;
    const auto now = base::mono_now();
    const auto elapsed = r.last_sent && now > *r.last_sent
                             ? base::Duration::from_nanos(static_cast<uint64_t>((now - *r.last_sent).count()))
                             : base::Duration::zero();
    const auto& min_interval = node->config.capability_reannounce_min_interval;
    const bool go = !r.last_sent || gen > r.broadcast_generation || force || elapsed >= min_interval;
    if (!go) {
      throttled = true;
      if (!r.deferred_pending && node->has_self_handle()) {
        r.deferred_pending = true;
        ++r.deferred_seq;
        defer.emplace(min_interval.saturating_sub(elapsed), r.deferred_seq);
      }
    } else {
      m = ++r.send_seq;
      previous = r.last_sent;
      r.last_sent = now;
    }
  }
  if (defer) node->spawn_deferred_announce(defer->first, defer->second);
  guard->unlock();
  if (throttled) {
    ann.counters.throttled.fetch_add(1, std::memory_order_relaxed);
    co_return AnnounceOutcome::Throttled;
  }

  auto bytes = co_await node->announcement_bytes_for_send_probed({}, unix_secs());
  if (!bytes) {
    undo_interval_claim(ann, m, previous);
    ann.counters.stale.fetch_add(1, std::memory_order_relaxed);
    co_return AnnounceOutcome::Stale;
  }
  auto send = std::make_shared<const SendEmission>(std::move(*bytes));
  co_await node->broadcast_emission(send);
  raise_broadcast_generation(ann, send->generation);
  ann.counters.sent.fetch_add(1, std::memory_order_relaxed);
  co_return AnnounceOutcome::Sent;
}

// The refresh path: the stored announcement again with the wanted owner
// certificate, the next version and a fresh timestamp, re-signed when it
// was signed and re-indexed; its envelopes wait for the next attempt.
rt::Task<void> refresh_emission(std::shared_ptr<ZuraNode> node, std::optional<org::OrgMembershipCert> wanted) {
  auto& ann = *node->announcements;
  auto guard = co_await lock_announce_mu(node->announcements);
  if (!guard) co_return;
  auto current = ann.local_emission.load();
  if (!current || current->announcement->owner_cert == wanted) co_return;
  CapabilityAnnouncement copy = *current->announcement;
  copy.owner_cert = std::move(wanted);
  copy.version = ann.announce_version->fetch_add(1, std::memory_order_acq_rel) + 1;
  copy.timestamp_ns = base::wall_now_ns();
  const bool signed_ = copy.signature.has_value();
  if (signed_) (void)copy.sign(*node->keypair);
  self_index(*node, copy, signed_);
  auto fresh = std::make_shared<LocalCapabilityEmission>();
  fresh->announcement = std::make_shared<const CapabilityAnnouncement>(std::move(copy));
  fresh->generation = current->generation;
  ann.local_emission.store(std::move(fresh));
}

}  // namespace

bool SendSecuritySnapshot::unchanged(const SendSecuritySnapshot& b, const SendSecuritySnapshot& a) {
  if (b.kind == 2 || a.kind == 2 || b.kind != a.kind) return false;
  if (b.owner_cert_epoch != a.owner_cert_epoch || b.owner_cert_epoch == std::numeric_limits<uint64_t>::max())
    return false;
  if (b.kind == 1) return b.store == a.store && b.state_revision == a.state_revision && b.authority == a.authority;
  return b.authority == a.authority;
}

rt::Task<ZuraNode::AnnounceResult> ZuraNode::announce_capabilities(CapabilitySet caps) {
  return announce_capabilities_with(std::move(caps), kDefaultAnnounceTtl, true);
}

rt::Task<ZuraNode::AnnounceResult> ZuraNode::announce_capabilities_with(CapabilitySet caps, base::Duration ttl,
                                                                      bool sign) {
  return announce_from_baseline(ttl, std::optional<CapabilitySet>(std::move(caps)), sign);
}

rt::Task<ZuraNode::AnnounceResult> ZuraNode::announce_from_baseline(base::Duration ttl,
                                                                  std::optional<CapabilitySet> caps, bool sign) {
  return announce_loop(ttl, std::move(caps), sign, false);
}

rt::Task<ZuraNode::AnnounceResult> ZuraNode::announce_loop(base::Duration ttl, std::optional<CapabilitySet> caps,
                                                         bool sign, bool force) {
  auto self = shared_from_this();
  uint8_t runs = 0;
  bool exhausted = false;
  for (;;) {
    if (runs < kAnnounceRuns) {
      ++runs;
    } else {
      exhausted = true;
    }
    // Only the first attempt carries the set; later ones announce the
    // baseline it stored.
    auto r = co_await announce_attempt(self, std::exchange(caps, std::nullopt), ttl, sign, force);
    if (!r || *r != AnnounceOutcome::Stale) co_return r;
    if (exhausted) co_return r;
    force = true;
  }
}

rt::Task<ZuraNode::AnnounceResult> ZuraNode::reannounce_current_capabilities() {
  return announce_from_baseline(kDefaultAnnounceTtl, std::nullopt, true);
}

rt::Task<ZuraNode::AnnounceResult> ZuraNode::reannounce_for_authorization() {
  return announce_loop(kDefaultAnnounceTtl, std::nullopt, true, true);
}

CapabilitySet ZuraNode::user_caps_snapshot() const {
  auto base = announcements->user_caps.load();
  return base ? *base : CapabilitySet{};
}

SendSecuritySnapshot ZuraNode::security_snapshot() const {
  SendSecuritySnapshot s;
  auto store = org->org_revocation_store.load();
  auto authority = org->node_authority.load();
  if (store) {
    s.store = store.get();
    if (store->is_poisoned() || org->org_counters->revocation_poisoned.load(std::memory_order_acquire)) {
      s.kind = 2;
    } else {
      s.kind = 1;
      // The store replaces its state whole; the state held here stands for
      // its revision and cannot be reused while the snapshot lives.
      auto state = store->snapshot();
      s.state_revision = reinterpret_cast<uintptr_t>(state.get());
      s.keep_state = std::move(state);
    }
    s.keep_store = std::move(store);
  }
  s.authority = authority.get();
  s.keep_authority = std::move(authority);
  s.owner_cert_epoch = org->org_counters->emission_epoch.load(std::memory_order_acquire);
  return s;
}

void ZuraNode::index_self_with_local_services() {
  CapabilitySet set = user_caps_snapshot();
  const auto& services = *rpc->local_services;
  for (const auto& name : services.all_names()) set = std::move(set).add_tag("zrpc:" + name);
  const uint64_t version = announcements->announce_version->fetch_add(1, std::memory_order_acq_rel) + 1;
  std::optional<base::SocketAddr> reflex;
  if (auto r = traversal->reflex_addr.load()) reflex = *r;
  CapabilityAnnouncement a =
      build_announcement(*this, std::move(set), version, kDefaultAnnounceTtl, reflex,
                         owner_cert_for_emission_at(unix_secs()));
  (void)a.sign(*keypair);
  self_index(*this, a, true);
}

rt::Task<std::optional<SendEmission>> ZuraNode::announcement_bytes_for_send_probed(std::function<void()> probe,
                                                                                   uint64_t now_unix_secs) {
  auto self = shared_from_this();
  for (int pass = 0; pass < kMaxSendPasses; ++pass) {
    auto em = announcements->local_emission.load();
    if (!em) co_return std::nullopt;
    const auto& services = *rpc->local_services;
    if (em->generation != services.change_count()) co_return std::nullopt;
    const auto before = security_snapshot();
    auto wanted = owner_cert_for_emission_at(now_unix_secs);
    if (wanted != em->announcement->owner_cert) {
      co_await refresh_emission(self, std::move(wanted));
      continue;
    }
    SendEmission out;
    out.announcement = base::Bytes(em->announcement->to_bytes());
    if (probe) probe();
    const bool current = em->generation == services.change_count() &&
                         (!em->authority || org->node_authority.load() == em->authority) &&
                         (!em->grants || org->provider_grants.load() == em->grants);
    const auto after = security_snapshot();
    if (!current) co_return std::nullopt;
    if (SendSecuritySnapshot::unchanged(before, after)) {
      out.scoped_envelopes = em->scoped_envelopes;
      out.generation = em->generation;
      co_return out;
    }
  }
  co_return std::nullopt;
}

rt::Task<void> ZuraNode::broadcast_emission(std::shared_ptr<const SendEmission> emission) {
  auto self = shared_from_this();
  std::vector<uint64_t> ids;
  sessions->peers.for_each([&](const uint64_t& id, const PeerInfo&) { ids.push_back(id); });
  announcements->counters.broadcasts.fetch_add(1, std::memory_order_relaxed);
  for (uint64_t id : ids) co_await send_emission_to(id, emission);
}

rt::Task<void> ZuraNode::send_emission_to(uint64_t peer_node_id, std::shared_ptr<const SendEmission> emission) {
  const NodeSender sender = NodeSender::of(*this);
  // A failed send to one peer costs only that send.
  auto sent = co_await zura::send_subprotocol_to_node(sender, peer_node_id, kAnnouncementSubprotocol,
                                                      emission->announcement);
  (void)sent;
  for (const auto& env : emission->scoped_envelopes) {
    std::vector<uint8_t> payload;
    payload.reserve(env.size() + 2);
    payload.push_back(kScopedFrameVersion);
    payload.push_back(0);  // hop count at the origin
    payload.insert(payload.end(), env.span().begin(), env.span().end());
    auto r = co_await zura::send_subprotocol_to_node(sender, peer_node_id, kScopedAnnouncementSubprotocol,
                                                     base::Bytes(std::move(payload)));
    (void)r;
  }
}

rt::Task<void> ZuraNode::push_local_announcement(uint64_t peer_node_id) {
  auto self = shared_from_this();
  auto bytes = co_await announcement_bytes_for_send_probed({}, unix_secs());
  if (!bytes) co_return;
  co_await send_emission_to(peer_node_id, std::make_shared<const SendEmission>(std::move(*bytes)));
}

bool ZuraNode::claim_corrective_announce(uint64_t peer_node_id) {
  auto& claims = rpc->corrective_announce_claims;
  if (claims.contains(peer_node_id)) return false;
  auto& budget = rpc->corrective_announce_budget;
  {
    std::lock_guard lk(budget.mu);
    const auto now = base::mono_now();
    if (now >= budget.window_start && now - budget.window_start >= kCorrectiveWindow.to_chrono()) {
      budget.window_start = now;
      budget.count = 0;
    } else if (budget.count >= kCorrectivePerWindow) {
      return false;
    }
    ++budget.count;
  }
  if (!claims.insert(peer_node_id)) {
    std::lock_guard lk(budget.mu);
    if (budget.count > 0) --budget.count;
    return false;
  }
  return true;
}

void ZuraNode::release_corrective_announce(uint64_t peer_node_id) {
  if (!rpc->corrective_announce_claims.remove(peer_node_id)) return;
  auto& budget = rpc->corrective_announce_budget;
  std::lock_guard lk(budget.mu);
  if (budget.count > 0) --budget.count;
}

}  // namespace zav::zura
