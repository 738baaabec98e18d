#include "zura/sensing/leader.h"

#include <algorithm>

#include "zura/capability/proximity.h"

namespace zav::zura::sensing {

namespace {

using EK = LeaderRegisterError::Kind;

LeaderRegisterError err(EK kind, uint64_t a = 0, uint64_t b = 0) {
  LeaderRegisterError e;
  e.kind = kind;
  e.a = a;
  e.b = b;
  return e;
}

bool selector_matches(const ProviderSelector& selector, const CandidateProvider& c,
                      const std::array<uint8_t, 32>& fleet_root) {
  return std::visit(
      [&](const auto& s) -> bool {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, SelectAny> || std::is_same_v<S, SelectNode>) {
          return true;
        } else if constexpr (std::is_same_v<S, SelectNodes>) {
          return std::find(s.nodes.begin(), s.nodes.end(), c.node) != s.nodes.end();
        } else if constexpr (std::is_same_v<S, SelectIdentifier>) {
          return std::find(c.capability_ids.begin(), c.capability_ids.end(), s.id) != c.capability_ids.end();
        } else {
          return std::all_of(s.tags.begin(), s.tags.end(), [&](const TagMatch& m) {
            return std::any_of(c.tag_assertions.begin(), c.tag_assertions.end(), [&](const TagAssertion& t) {
              return t.key == m.key && t.value == m.value && t.asserter == fleet_root;
            });
          });
        }
      },
      selector);
}

ProximityNodeId graph_id(uint64_t node) {
  ProximityNodeId id{};
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(node >> (8 * i));
  return id;
}

}  // namespace

AudienceScopeCommitment LeaderInterest::scope() const {
  if (const auto* c = std::get_if<AudienceCommitment>(&audience)) return c->scope;
  return spec.scope;
}

base::Result<CandidateChoice, LeaderRegisterError> resolve_candidates(
    const ProviderSelector& selector, const ResultMode& mode, const std::vector<CandidateProvider>& candidates,
    const AudienceScopeCommitment& /*scope*/, const std::array<uint8_t, 32>& fleet_root, const LeaderLimits& limits) {
  if (const auto* n = std::get_if<SelectNode>(&selector)) return CandidateChoice{{n->node}, {}};
  std::vector<const CandidateProvider*> passing;
  for (const auto& c : candidates)
    if (c.declares && c.reachable && selector_matches(selector, c, fleet_root)) passing.push_back(&c);
  std::stable_sort(passing.begin(), passing.end(), [](const CandidateProvider* a, const CandidateProvider* b) {
    return a->route_estimate < b->route_estimate;
  });
  const uint64_t g = passing.size();
  uint64_t l = 0;
  switch (mode.kind) {
    case ResultModeKind::Default: l = limits.default_count; break;
    case ResultModeKind::Count: l = std::min(limits.max_count, std::max<uint64_t>(limits.default_count, mode.count)); break;
    case ResultModeKind::All:
      if (g > limits.max_all_candidates) return base::fail(err(EK::TooManyCandidates, g, limits.max_all_candidates));
      l = g;
      break;
    case ResultModeKind::StrictCount:
      if (mode.count > limits.max_count) return base::fail(err(EK::CountAboveMax, mode.count, limits.max_count));
      l = std::min(limits.max_count, std::max<uint64_t>(limits.default_count, mode.count));
      break;
  }
  const uint64_t count = std::min(l, g);
  CandidateChoice out;
  for (uint64_t i = 0; i < count; ++i) out.primary.push_back(passing[i]->node);
  if (limits.max_alternates > 0 && count < g) {
    const uint64_t extra = std::min(limits.max_alternates, g - count);
    for (uint64_t i = count; i < count + extra; ++i) out.alternates.push_back(passing[i]->node);
  }
  return out;
}

Duration proximity_route_estimate(const ProximityGraph& graph, uint64_t target) {
  constexpr Duration kHop = Duration::from_millis(50);
  const ProximityNodeId to = graph_id(target);
  const ProximityNodeId& self = graph.local_id();
  if (self == to) return Duration::zero();
  const auto forward = graph.get_edge(self, to);
  const auto reverse = graph.get_edge(to, self);
  const auto latency = [](const ProximityEdge& e) { return Duration::from_micros(e.latency_us); };
  if (forward && !reverse) return forward->latency_us ? latency(*forward) : kHop;
  if (reverse && (!forward || forward->latency_us == 0)) return reverse->latency_us ? latency(*reverse) : kHop;
  if (forward && reverse) {
    return reverse->latency_us != 0 && reverse->latency_us < forward->latency_us ? latency(*reverse)
                                                                                : latency(*forward);
  }
  const auto path = graph.bfs_path_to(to);
  if (path && path->size() >= 2) return kHop.saturating_mul(path->size() - 1);
  return Duration::from_secs(1);
}

void sort_declarers(std::vector<DeclarerRecord>& records) {
  std::sort(records.begin(), records.end(),
            [](const DeclarerRecord& a, const DeclarerRecord& b) { return a.first < b.first; });
}

base::Result<LeaderRegistration, LeaderRegisterError> SensingLeader::register_capability_interest(
    const InterestSpec& spec, uint64_t consumer, Duration interval, Duration lease,
    const std::vector<CandidateProvider>& candidates, MonoTime now) {
  const Digest256 digest = spec.interest_digest();
  CapabilityInterestKey key{spec.capability, digest};
  bool created = false;
  auto it = interests_.find(key);
  if (it != interests_.end()) {
    if (it->second.org_marked || it->second.scope() != spec.scope) return base::fail(err(EK::ScopeConflict));
  } else {
    auto choice = resolve_candidates(spec.selector, spec.result_mode, candidates, spec.scope, fleet_root_, limits_);
    if (!choice) return base::fail(choice.error());
    LeaderInterest li{0,     consumer, interval, lease, spec, false, AudienceCommitment{spec.scope},
                      std::move(choice->primary), std::move(choice->alternates)};
    it = interests_.emplace(key, std::move(li)).first;
    created = true;
  }
  LeaderRegistration out;
  out.key = key;
  out.providers = it->second.primary;
  out.created = created;
  for (uint64_t p : out.providers) {
    auto r = relay.register_downstream(ProviderInterestKey{spec.capability, digest, p}, DownstreamId::peer(consumer),
                                       interval, lease, spec.scope, now);
    if (!r) continue;
    out.accepted.push_back(p);
    if (*r) out.deliveries.push_back(std::move(**r));
  }
  if (!out.accepted.empty()) return out;
  const bool any_live = std::any_of(out.providers.begin(), out.providers.end(), [&](uint64_t p) {
    return relay.table.aggregate(ProviderInterestKey{spec.capability, digest, p}, now).has_value();
  });
  if (!any_live) interests_.erase(key);
  return base::fail(err(EK::NoProviderAccepted));
}

base::Result<LeaderRegistration, LeaderRegisterError> SensingLeader::register_from_frame(
    const SensingInterestFrame& frame, uint64_t sender, const AudienceScopeCommitment& expected_scope,
    const AudienceScopeCommitment& node_scope, SensingFrameCounters& counters,
    const std::vector<CandidateProvider>& candidates, MonoTime now) {
  const auto bump = [](std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); };
  if (frame.kind != InterestFrameKind::LeaderRegister) return base::fail(err(EK::NotLeaderRegistration));
  if (frame.consumer != sender) {
    bump(counters.leader_rejects);
    bump(counters.mismatches);
    return base::fail(err(EK::ConsumerMismatch, frame.consumer, sender));
  }
  auto spec = validated_spec(frame, counters);
  if (!spec) {
    switch (spec.error()) {
      case SpecValidationError::NotARegistration: return base::fail(err(EK::NotLeaderRegistration));
      case SpecValidationError::InterestDigestMismatch: return base::fail(err(EK::InterestDigestMismatch));
      default: {
        auto e = err(EK::InvalidConstraints);
        e.spec_error = spec.error();
        return base::fail(e);
      }
    }
  }
  const auto scope_mismatch = [&](uint8_t which, bool mismatch) {
    bump(counters.leader_rejects);
    if (mismatch) bump(counters.mismatches);
    auto e = err(EK::ScopeMismatch);
    e.which = which;
    return base::fail(e);
  };
  if (frame.scope != expected_scope) return scope_mismatch(0, true);
  if (expected_scope != node_scope) return scope_mismatch(1, false);
  if (spec->scope != expected_scope) return scope_mismatch(2, false);
  const Duration lease = std::min(frame.lease, max_lease_);
  auto r = register_capability_interest(*spec, sender, frame.interval, lease, candidates, now);
  if (!r && r.error().kind == EK::ScopeConflict) bump(counters.mismatches);
  return r;
}

const LeaderInterest* SensingLeader::interest(const CapabilityInterestKey& key) const {
  auto it = interests_.find(key);
  return it == interests_.end() ? nullptr : &it->second;
}

}  // namespace zav::zura::sensing
