#include "zura/node/org.h"

namespace zav::zura {

base::Result<std::shared_ptr<const NodeAuthority>, OrgAuthorityError> open_node_authority(
    const std::filesystem::path& dir, std::span<const uint8_t, 32> /*entity*/) {
  return base::fail(OrgAuthorityError{"node authorities are not supported by this build: " + dir.string()});
}

size_t ScopedDiscoveryState::sweep_expired(base::MonoTime /*now*/) {
  // Records arrive with the org-scoped discovery work; none can be due yet.
  return 0;
}

size_t ScopedDiscoveryState::size() const {
  std::lock_guard lk(mu_);
  return records_;
}

void ScopedMutationPublication::publish(uint64_t generation) {
  std::lock_guard lk(mu_);
  generation_.store(generation, std::memory_order_release);
  tx_.send(generation);
}

void NodeOrgRoutingRegistry::invalidate_session_older_than(uint64_t /*generation*/) {
  invalidations_.fetch_add(1, std::memory_order_relaxed);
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

size_t AdmissionReplayGuard::size() const {
  std::lock_guard lk(mu_);
  return entries_;
}

size_t AdmissionFailureLimiter::tracked() const {
  std::lock_guard lk(mu_);
  return tracked_;
}

}  // namespace zav::zura
