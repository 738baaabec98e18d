#include "zura/subnet/gateway_context.h"

#include <algorithm>
#include <limits>

namespace zav::zura {

GatewayScopeIndex GatewayScopeIndex::build(std::span<const VerifiedGatewayContext> contexts) {
  GatewayScopeIndex out;
  out.entries_.reserve(contexts.size());
  for (const auto& c : contexts) out.entries_.emplace_back(c.scope, c.rights);
  std::sort(out.entries_.begin(), out.entries_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::optional<SubnetRights> GatewayScopeIndex::find(SubnetId scope) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), scope,
                             [](const auto& e, SubnetId s) { return e.first < s; });
  if (it == entries_.end() || it->first != scope) return std::nullopt;
  return it->second;
}

SubnetBoundarySet::SubnetBoundarySet(std::vector<SubnetId> boundaries, const SubnetKey& authority,
                                     uint32_t topology_epoch)
    : boundaries_(std::move(boundaries)), authority_(authority), topology_epoch_(topology_epoch) {
  std::sort(boundaries_.begin(), boundaries_.end());
  boundaries_.erase(std::unique(boundaries_.begin(), boundaries_.end()), boundaries_.end());
}

bool SubnetBoundarySet::contains(SubnetId id) const {
  return std::binary_search(boundaries_.begin(), boundaries_.end(), id);
}

base::Result<VerifiedGatewayContextSet, SubnetAuthError> VerifiedGatewayContextSet::from_contexts(
    std::span<const VerifiedGatewayContext> contexts) {
  VerifiedGatewayContextSet out;
  auto& merged = out.contexts_;
  for (const auto& c : contexts) {
    if (c.authority != contexts.front().authority)
      return base::fail(SubnetAuthError{SubnetAuthErrorKind::WrongAuthority});
    if (!merged.empty() && (c.topology_epoch != merged.front().topology_epoch ||
                            c.auth_epoch != merged.front().auth_epoch))
      return base::fail(SubnetAuthError{SubnetAuthErrorKind::MixedGatewayEpochs});
    auto same = std::find_if(merged.begin(), merged.end(),
                             [&](const auto& m) { return m.scope == c.scope; });
    if (same != merged.end()) {
      same->rights |= c.rights;
      same->expiry = std::min(same->expiry, c.expiry);
      continue;
    }
    merged.push_back(c);
    if (merged.size() > kMaxGatewayContexts)
      return base::fail(SubnetAuthError{SubnetAuthErrorKind::TooManyGatewayContexts});
  }
  if (!merged.empty()) {
    out.authority_ = merged.front().authority;
    out.auth_epoch_ = merged.front().auth_epoch;
    out.topology_epoch_ = merged.front().topology_epoch;
    out.expiry_ = std::numeric_limits<uint64_t>::max();
    for (const auto& m : merged) out.expiry_ = std::min(out.expiry_, m.expiry);
  }
  out.index_ = GatewayScopeIndex::build(merged);
  return out;
}

TransitionOutcome VerifiedGatewayContextSet::authorize_transition_counted(
    const VerifiedSubnetContext& in, const VerifiedSubnetContext& out,
    const SubnetBoundarySet& boundaries, uint32_t topology_epoch, uint64_t auth_epoch,
    uint64_t now) const {
  using O = TransitionOutcome;
  if (boundaries.authority() != authority_ || boundaries.topology_epoch() != topology_epoch)
    return O::StaleContext;
  for (const VerifiedSubnetContext* c : {&in, &out}) {
    if (c->authority != authority_ || c->topology_epoch != topology_epoch ||
        c->auth_epoch != auth_epoch || now >= c->expiry)
      return O::StaleContext;
    if (!(c->flags & VerifiedSubnetContext::kFlagRelayable)) return O::UnflaggedContext;
  }
  if (!index_.empty() &&
      (topology_epoch_ != topology_epoch || auth_epoch_ != auth_epoch || now >= expiry_))
    return O::StaleContext;

  const SubnetId ancestor = SubnetId::common_ancestor(in.subnet, out.subnet);
  bool crossed = false;
  for (SubnetId start : {in.subnet, out.subnet}) {
    // At most four steps: every id reaches any ancestor of it by parents.
    for (SubnetId x = start; x != ancestor && !x.is_global(); x = x.parent()) {
      if (!boundaries.contains(x)) continue;
      auto rights = index_.find(x);
      if (!rights || !(*rights & kSubnetRightCrossBoundary)) return O::BoundaryNotGranted;
      crossed = true;
    }
  }
  if (crossed) return O::Allowed;
  for (SubnetId y = ancestor;; y = y.parent()) {
    if (auto rights = index_.find(y); rights && (*rights & kSubnetRightRelay)) return O::Allowed;
    if (y.is_global()) break;
  }
  return O::NoRelayScope;
}

}  // namespace zav::zura
