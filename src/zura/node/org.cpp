// The node's org state: installing an adopted authority, the floor-raise
// subscriber it registers, owner-certificate emission, and the small
// scoped-store and routing-registry forms that floor raises reach.
#include "zura/node/org.h"

#include <limits>

#include "base/clock.h"
#include "rt/task.h"
#include "zura/fold/capability_bridge.h"
#include "zura/node/folds.h"
#include "zura/node/lifecycle.h"
#include "zura/node/zura_node.h"

namespace zav::zura {

size_t ScopedDiscoveryState::sweep_expired(base::MonoTime /*now*/) {
  // Records arrive with the org-scoped discovery work; none can be due yet.
  return 0;
}

size_t ScopedDiscoveryState::size() const {
  std::lock_guard lk(mu_);
  return records_;
}

void ScopedDiscoveryState::note_floors_raised(const org::RaisedFloors& raised) {
  // Callers hold `mutex()` (the scoped mutation protocol).
  bool changed = false;
  for (const auto& r : raised) {
    auto& f = floors_[org::FloorKey{r.org, r.member}];
    if (r.floor > f) {
      f = r.floor;
      changed = true;
    }
  }
  // With no records held, nothing becomes hidden; the floors are kept for
  // records that arrive later.
  if (changed && records_ > 0) ++mutation_generation_;
}

uint64_t ScopedDiscoveryState::mutation_generation() const { return mutation_generation_; }

uint32_t ScopedDiscoveryState::noted_floor(const org::OrgId& org, const EntityId& member) const {
  std::lock_guard lk(mu_);
  auto it = floors_.find(org::FloorKey{org, member});
  return it == floors_.end() ? 0 : it->second;
}

void ScopedMutationPublication::publish(uint64_t generation) {
  std::lock_guard lk(mu_);
  send_locked(generation);
}

void ScopedMutationPublication::publish_if_changed(uint64_t before, uint64_t after) {
  if (before == after) return;
  std::lock_guard lk(mu_);
  send_locked(after);
}

void ScopedMutationPublication::send_locked(uint64_t generation) {
  generation_.store(generation, std::memory_order_release);
  tx_.send(generation);
}

void NodeOrgRoutingRegistry::invalidate_session_older_than(uint64_t /*generation*/) {
  invalidations_.fetch_add(1, std::memory_order_relaxed);
}

void NodeOrgRoutingRegistry::invalidate_authority_older_than(uint64_t epoch) {
  uint64_t cur = authority_floor_.load(std::memory_order_relaxed);
  while (cur < epoch && !authority_floor_.compare_exchange_weak(cur, epoch, std::memory_order_acq_rel)) {
  }
  invalidations_.fetch_add(1, std::memory_order_relaxed);
}

void NodeOrgRoutingRegistry::retire_terminal() {
  retired_.store(true, std::memory_order_release);
  invalidations_.fetch_add(1, std::memory_order_relaxed);
}

AuthorityEpoch::Advance AuthorityEpoch::advance() {
  std::lock_guard lk(mu_);
  Advance a;
  if (counter_ == std::numeric_limits<uint64_t>::max()) {
    a.terminal_already = terminal_;
    a.terminal_now = !terminal_;
    terminal_ = true;
  } else {
    ++counter_;
  }
  a.counter = counter_;
  return a;
}

uint64_t AuthorityEpoch::counter() const {
  std::lock_guard lk(mu_);
  return counter_;
}

bool AuthorityEpoch::terminal() const {
  std::lock_guard lk(mu_);
  return terminal_;
}

void AuthorityEpoch::set_for_test(uint64_t counter, bool terminal) {
  std::lock_guard lk(mu_);
  counter_ = counter;
  terminal_ = terminal;
}

namespace {

uint64_t add_sat(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

void bump_saturating(std::atomic<uint64_t>& counter) {
  uint64_t cur = counter.load(std::memory_order_relaxed);
  while (cur != std::numeric_limits<uint64_t>::max() &&
         !counter.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) {
  }
}

// Advances the epoch and tells the routing registry, outside the epoch's
// lock, which rows can no longer be trusted.
void advance_authority_epoch(NodeOrg& org) {
  const auto a = org.authority_epoch.advance();
  if (a.terminal_now) {
    org.org_routing->retire_terminal();
  } else if (!a.terminal_already) {
    org.org_routing->invalidate_authority_older_than(a.counter);
  }
}

// The scoped mutation protocol: publication lock, then the state's mutex,
// generation before and after, publish after releasing the state.
void raise_scoped_floors(NodeOrg& org, const org::RaisedFloors& raised) {
  std::lock_guard serial(org.scoped_mutations->serialization_lock());
  uint64_t before = 0, after = 0;
  {
    std::lock_guard state(org.scoped_discovery->mutex());
    before = org.scoped_discovery->mutation_generation();
    org.scoped_discovery->note_floors_raised(raised);
    after = org.scoped_discovery->mutation_generation();
  }
  org.scoped_mutations->publish_if_changed(before, after);
}

org::RaisedFloors floors_of(const org::OrgRevocationState& state) {
  org::RaisedFloors out;
  out.reserve(state.floors().size());
  for (const auto& [key, floor] : state.floors()) out.push_back({key.org, key.member, floor});
  return out;
}

// What the subscriber holds of the node: weakly, so a subscription left on
// a shared store core never keeps a released node's parts alive.
struct RaiseTarget {
  std::weak_ptr<NodeOrg> org;
  std::weak_ptr<NodeFolds> folds;
};

void on_floors_raised(const RaiseTarget& t, const std::weak_ptr<org::OrgRevocationStore>& subscribed,
                      const org::RaisedFloors& raised) {
  auto org = t.org.lock();
  auto folds = t.folds.lock();
  auto store = subscribed.lock();
  if (!org || !folds || !store) return;
  // A subscription on a store that has since been replaced hears nothing.
  if (org->org_revocation_store.load() != store) return;
  for (const auto& r : raised) retract_floored_ownership(*folds->capability_fold, r.org, r.member, r.floor);
  advance_authority_epoch(*org);
  raise_scoped_floors(*org, raised);
}

rt::Task<void> reannounce_after_install(ShutdownSignal stop, std::weak_ptr<ZuraNode> weak) {
  auto node = weak.lock();
  if (!node || stop.is_set()) co_return;
  auto r = co_await node->announce_from_baseline(base::Duration::from_secs(300), std::nullopt, true);
  (void)r;
}

}  // namespace

base::Result<void, OrgAuthorityError> ZuraNode::install_node_authority_inner(
    std::shared_ptr<const NodeAuthority> authority) {
  if (!authority) return base::fail(org::emission_without_authority());
  NodeOrg& o = *org;
  std::lock_guard install(o.authority_lock);
  const auto& owner_org = authority->config().owner_org;
  if (config.sensing_owner_root && *config.sensing_owner_root == org::canonical_sensing_commitment(owner_org)) {
    return base::fail(org::sensing_root_collision(owner_org));
  }
  const auto& incoming = authority->revocation_store();
  auto installed_store = o.org_revocation_store.load();
  bool changed = false;
  {
    org::OrgRevocationStore::PublishGuard publish(installed_store.get(), *incoming);
    if (auto ok = authority->config().self_verify_at(keypair->entity_id(), *incoming->snapshot(),
                                                     org::current_timestamp());
        !ok) {
      return base::fail(std::move(ok.error()));
    }
    auto installed = o.node_authority.load();
    if (installed && installed->config().owner_org != owner_org) {
      return base::fail(org::already_owned(installed->config().owner_org, owner_org));
    }
    const bool same_authority = installed == authority;
    if (incoming->is_poisoned()) {
      return base::fail(org::revocation_refusal(org::revocation_poisoned(incoming->path())));
    }
    installed_store = o.org_revocation_store.load();
    if (installed_store == incoming) {
      if (!same_authority) {
        o.node_authority.store(authority);
        advance_authority_epoch(o);
        changed = true;
      }
    } else {
      if (installed_store) {
        const auto incoming_floors = incoming->snapshot();
        for (const auto& [key, floor] : installed_store->snapshot()->floors()) {
          if (incoming_floors->floor_for(key.org, key.member) < floor) {
            return base::fail(org::revocation_refusal(org::revocation_would_lower(incoming->path())));
          }
        }
      }
      RaiseTarget target{org, folds};
      std::weak_ptr<org::OrgRevocationStore> subscribed = incoming;
      auto subscription = incoming->subscribe_floors_raised(
          [target, subscribed](const org::RaisedFloors& raised) { on_floors_raised(target, subscribed, raised); });
      {
        std::optional<org::RaiseSubscription> previous;
        std::lock_guard lk(o.revocation_raise_subscription_mu);
        previous = std::exchange(o.revocation_raise_subscription, std::move(subscription));
        // Dropping it waits for its running calls, still under the slot's
        // lock, so no two subscriptions of this node act at once.
        previous.reset();
      }
      const auto a = o.authority_epoch.advance();
      o.org_revocation_store.store(incoming);
      if (!same_authority) o.node_authority.store(authority);
      if (a.terminal_now) {
        o.org_routing->retire_terminal();
      } else if (!a.terminal_already) {
        o.org_routing->invalidate_authority_older_than(a.counter);
      }
      changed = true;
    }
  }
  if (changed && installed_store != incoming) {
    auto floors = floors_of(*incoming->snapshot());
    for (const auto& r : floors) retract_floored_ownership(*folds->capability_fold, r.org, r.member, r.floor);
    raise_scoped_floors(o, floors);
  }
  if (changed) {
    bump_saturating(o.authority_generation);
    o.org_counters->authority_installs.fetch_add(1, std::memory_order_relaxed);
  }
  // Spawned on the node's own runtime, so an installation from a thread
  // outside it (a host binding, the blocking pool) re-announces too.
  if (const auto* weak = lifecycle->self_weak->get()) {
    rt::spawn(executor(), reannounce_after_install(lifecycle->shutdown, *weak)).detach();
  }
  return {};
}

rt::Task<base::Result<void, OrgAuthorityError>> ZuraNode::install_node_authority(std::filesystem::path dir) {
  auto self = shared_from_this();
  // Opening waits on the store's file lock and installing may wait for a
  // floor-raise call: both on the blocking pool, never on a worker.
  // Named before the wait: g++ 12 destroys a co_await operand's lambda
  // captures twice.
  auto job = [self, dir]() -> base::Result<void, OrgAuthorityError> {
    auto opened = NodeAuthority::open(dir, self->keypair->entity_id());
    if (!opened) return base::fail(std::move(opened.error()));
    return self->install_node_authority_inner(std::move(*opened));
  };
  auto running = rt::spawn_blocking(executor(), std::move(job));
  auto joined = co_await running.join();
  if (!joined) {
    co_return base::fail(OrgAuthorityError{org::OrgAuthorityErrorKind::AuthorityIo,
                                           "authority I/O at " + dir.string() + ": " + joined.error().message});
  }
  co_return std::move(*joined);
}

base::Result<void, OrgAuthorityError> ZuraNode::set_owner_cert_emission() {
  if (!org->node_authority.load()) return base::fail(org::emission_without_authority());
  org->org_counters->owner_cert_emission.store(true, std::memory_order_release);
  bump_saturating(org->org_counters->emission_epoch);
  return {};
}

std::optional<org::OrgMembershipCert> ZuraNode::owner_cert_under(const NodeAuthority& authority, uint64_t now) const {
  if (!org->org_counters->owner_cert_emission.load(std::memory_order_acquire)) return std::nullopt;
  const uint64_t skew = authority.config().verification_skew_secs;
  if (skew > org::kMaxTokenClockSkewSecs) return std::nullopt;
  const auto& cert = authority.config().owner_cert;
  if (!(cert.not_before < cert.not_after) || cert.not_after - cert.not_before > kMaxCertWindowSecs) {
    return std::nullopt;
  }
  if (!cert.org_id.verify(cert.signing_input(), cert.signature)) return std::nullopt;
  const uint64_t earliest = cert.not_before > skew ? cert.not_before - skew : 0;
  if (now < earliest || now >= add_sat(cert.not_after, skew)) return std::nullopt;
  auto store = org->org_revocation_store.load();
  if (!store) return cert;
  auto versioned = store->versioned_snapshot();
  if (!versioned) return std::nullopt;
  if (versioned->second->floor_for(cert.org_id, cert.member) > cert.member_generation) return std::nullopt;
  return cert;
}

std::optional<org::OrgMembershipCert> ZuraNode::owner_cert_for_emission_at(uint64_t now) const {
  auto authority = org->node_authority.load();
  if (!authority) return std::nullopt;
  return owner_cert_under(*authority, now);
}

RelayAdmission ScopedAnnRelayGate::admit(const RelayDedupKey& key, uint64_t sender, uint8_t hop, uint64_t now) {
  std::lock_guard lk(mu_);
  while (!inner_.by_expiry.empty() && inner_.by_expiry.begin()->first <= now) {
    auto due = inner_.seen.find(inner_.by_expiry.begin()->second);
    if (due != inner_.seen.end()) {
      give_back_locked(due->second.sender);
      inner_.seen.erase(due);
    }
    inner_.by_expiry.erase(inner_.by_expiry.begin());
  }
  if (auto it = inner_.seen.find(key); it != inner_.seen.end()) {
    if (hop >= it->second.hop) return RelayAdmission::Refused;
    it->second.hop = hop;
    return RelayAdmission::BetterCopy;
  }
  auto count = inner_.per_sender.find(sender);
  if ((count != inner_.per_sender.end() && count->second >= kMaxEntriesPerSender) ||
      inner_.seen.size() >= kMaxEntries) {
    return RelayAdmission::Refused;
  }
  const uint64_t expiry = now > UINT64_MAX - kEntryLifetimeSecs ? UINT64_MAX : now + kEntryLifetimeSecs;
  inner_.seen.emplace(key, SeenEntry{expiry, sender, hop});
  inner_.by_expiry.emplace(expiry, key);
  ++inner_.per_sender[sender];
  return RelayAdmission::New;
}

void ScopedAnnRelayGate::release(const RelayDedupKey& key) {
  std::lock_guard lk(mu_);
  auto it = inner_.seen.find(key);
  if (it == inner_.seen.end()) return;
  give_back_locked(it->second.sender);
  inner_.by_expiry.erase({it->second.expiry, key});
  inner_.seen.erase(it);
}

void ScopedAnnRelayGate::give_back_locked(uint64_t sender) {
  auto c = inner_.per_sender.find(sender);
  if (c == inner_.per_sender.end()) return;
  if (c->second <= 1) {
    inner_.per_sender.erase(c);
  } else {
    --c->second;
  }
}

size_t ScopedAnnRelayGate::size() const {
  std::lock_guard lk(mu_);
  return inner_.seen.size();
}

size_t ScopedAnnRelayGate::slots_of(uint64_t sender) const {
  std::lock_guard lk(mu_);
  auto c = inner_.per_sender.find(sender);
  return c == inner_.per_sender.end() ? 0 : c->second;
}

}  // namespace zav::zura
