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

size_t ScopedAnnRelayGate::size() const {
  std::lock_guard lk(mu_);
  return seen_;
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
