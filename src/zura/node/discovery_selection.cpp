// Node selection over the capability fold: candidates from the tag index
// (and the memory and VRAM minimums), an optional scope test, then the
// best score, ties to the lowest node id.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "zura/capability/capability_filter.h"
#include "zura/capability/scope.h"
#include "zura/fold/capability_bridge.h"
#include "zura/fold/capability_fold.h"
#include "zura/node/folds.h"
#include "zura/node/subnets.h"
#include "zura/node/zura_node.h"
#include "zura/subnet/subnet_policy.h"

namespace zav::zura {

namespace {

struct ScopeTest {
  const ScopeFilter* filter = nullptr;
  std::optional<PreparedScope> prepared;
  uint64_t self_id = 0;
  SubnetId self_subnet;
  const SubnetPolicy* policy = nullptr;

  bool passes(uint64_t publisher, const std::vector<std::string>& tags) const {
    if (!filter) return true;
    if (std::holds_alternative<ScopeFilter::SameSubnet>(filter->scope)) {
      if (publisher == self_id) return true;
      return policy && policy->assign_from_rendered_tags(std::span<const std::string>(tags)) == self_subnet;
    }
    return prepared->matches(tags);
  }
};

bool filter_is_empty(const CapabilityFilter& f) {
  return f.require_tags.empty() && f.require_models.empty() && f.require_tools.empty() && !f.require_gpu &&
         !f.gpu_vendor && !f.min_memory_gb && !f.min_vram_gb;
}

struct Candidates {
  std::vector<uint64_t> ids;
  std::vector<std::pair<uint64_t, CapabilitySet>> sets;  // only when asked
};

Candidates collect(const CapabilityFold& fold, const CapabilityFilter& f, const ScopeTest& scope, bool with_sets) {
  Candidates out;
  const auto q = translate_filter(f);
  fold.count_query();
  auto r = fold.read_both();
  const auto& entries = r.state().entries;
  auto consider = [&](const CapabilityKey& k, const FoldEntry<CapabilityMembership>& e) {
    const auto& hw = e.payload.hardware;
    if (f.min_memory_gb && (hw ? hw->memory_gb.value_or(0) : 0) < *f.min_memory_gb) return;
    if (f.min_vram_gb && (hw ? hw->total_vram_gb.value_or(0) : 0) < *f.min_vram_gb) return;
    if (!scope.passes(k.second, e.payload.tags)) return;
    out.ids.push_back(k.second);
  };
  if (filter_is_empty(f)) {
    for (const auto& [k, e] : entries) consider(k, e);
  } else {
    auto c = resolve_candidate_keys(entries, r.index(), q);
    for (const auto& k : c.keys()) {
      auto e = entries.find(k);
      if (e != entries.end()) consider(k, e->second);
    }
  }
  std::sort(out.ids.begin(), out.ids.end());
  out.ids.erase(std::unique(out.ids.begin(), out.ids.end()), out.ids.end());
  if (with_sets) {
    for (uint64_t id : out.ids) {
      if (auto set = synthesize_capability_set_in_state(r.state(), id)) out.sets.emplace_back(id, std::move(*set));
    }
  }
  return out;
}

ScopeTest scope_test(const ZuraNode& node, const ScopeFilter& scope) {
  ScopeTest t;
  t.filter = &scope;
  if (!std::holds_alternative<ScopeFilter::SameSubnet>(scope.scope)) t.prepared.emplace(scope);
  t.self_id = node.node_id;
  t.self_subnet = node.subnets->subnet;
  t.policy = node.subnets->subnet_policy.get();
  return t;
}

std::optional<uint64_t> best_of(const std::vector<std::pair<uint64_t, CapabilitySet>>& sets,
                                const CapabilityRequirement& req) {
  std::optional<uint64_t> best;
  float best_score = 0;
  for (const auto& [id, set] : sets) {
    const float s = req.score(set);
    if (std::isnan(s)) continue;
    if (!best || s > best_score) {
      best = id;
      best_score = s;
    }
  }
  return best;
}

}  // namespace

std::optional<uint64_t> ZuraNode::find_best_node(const CapabilityRequirement& requirement) const {
  auto c = collect(*folds->capability_fold, requirement.filter, ScopeTest{}, true);
  return best_of(c.sets, requirement);
}

std::optional<uint64_t> ZuraNode::find_best_node_scoped(const CapabilityRequirement& requirement,
                                                        const ScopeFilter& scope) const {
  auto c = collect(*folds->capability_fold, requirement.filter, scope_test(*this, scope), true);
  return best_of(c.sets, requirement);
}

std::vector<uint64_t> ZuraNode::find_nodes_by_filter_scoped(const CapabilityFilter& filter,
                                                            const ScopeFilter& scope) const {
  return collect(*folds->capability_fold, filter, scope_test(*this, scope), false).ids;
}

}  // namespace zav::zura
