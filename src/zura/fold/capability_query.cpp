#include <algorithm>
#include <functional>

#include "zura/fold/capability_fold.h"

namespace zav::zura {

namespace {

using Result = CapabilityFoldKind::QueryResult;

void keep_only(PostingSet& base, const PostingSet& other) {
  absl::erase_if(base, [&](const CapabilityKey& k) { return !other.contains(k); });
}

void emit(const CapabilityEntries& entries, const PostingSet& keys, size_t limit, Result& out) {
  for (const auto& k : keys) {
    auto it = entries.find(k);
    if (it == entries.end()) continue;
    out.emplace_back(k, it->second.payload);
    if (limit > 0 && out.size() >= limit) return;
  }
}

}  // namespace

PostingSet resolve_keys_all_tags(const CapabilityIndexInner& index, const std::vector<std::string>& tags) {
  if (tags.empty()) {
    PostingSet all;
    for (const auto& [s, set] : index.state) all.insert(set.begin(), set.end());
    return all;
  }
  std::vector<std::pair<const PostingSet*, size_t>> sorted;
  sorted.reserve(tags.size());
  for (const auto& t : tags) {
    const PostingSet* s = index.literal_set(t);
    sorted.emplace_back(s, s ? s->size() : 0);
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (!sorted[0].first) return {};
  PostingSet out = *sorted[0].first;
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (!sorted[i].first) return {};
    keep_only(out, *sorted[i].first);
    if (out.empty()) return out;
  }
  return out;
}

std::vector<PostingSet> build_group_unions(const CapabilityIndexInner& index,
                                           const std::vector<std::vector<std::string>>& groups) {
  std::vector<PostingSet> out;
  for (const auto& g : groups) {
    if (g.empty()) continue;
    PostingSet u;
    for (const auto& t : g) {
      if (const PostingSet* s = index.synthetic_set(t)) u.insert(s->begin(), s->end());
    }
    out.push_back(std::move(u));
  }
  return out;
}

CandidateKeys resolve_candidate_keys(const CapabilityEntries& entries, const CapabilityIndexInner& index,
                                     const fold::CapabilityFilter& f) {
  const bool no_groups =
      std::all_of(f.tag_groups_all.begin(), f.tag_groups_all.end(), [](const auto& g) { return g.empty(); });
  // An empty group is ignored, so a list of empty groups takes the fast
  // paths as well; the outcome is the same either way.
  if (no_groups && f.tags_any.empty() && !f.member_id) {
    auto borrow = [](const PostingSet* s) { return s ? CandidateKeys::borrowed(s) : CandidateKeys::owned({}); };
    if (f.tags_all.empty() && f.region && !f.state) return borrow(index.region_set(*f.region));
    if (f.tags_all.empty() && f.state && !f.region) return borrow(index.state_set(*f.state));
    if (f.tags_all.size() == 1 && !f.state && !f.region) return borrow(index.literal_set(f.tags_all[0]));
  }
  PostingSet base;
  std::vector<PostingSet> unions;
  // With tags_all the groups only narrow the base, so they are tested key
  // by key against their posting sets instead of being built as unions.
  bool narrow_by_groups = false;
  if (!f.tags_all.empty()) {
    base = resolve_keys_all_tags(index, f.tags_all);
    narrow_by_groups = !base.empty();
  } else {
    unions = build_group_unions(index, f.tag_groups_all);
    if (!unions.empty()) {
      size_t smallest = 0;
      for (size_t i = 1; i < unions.size(); ++i) {
        if (unions[i].size() < unions[smallest].size()) smallest = i;
      }
      base = std::move(unions[smallest]);
      unions.erase(unions.begin() + static_cast<ptrdiff_t>(smallest));
    } else if (f.state) {
      if (const PostingSet* s = index.state_set(*f.state)) base = *s;
    } else if (f.region) {
      if (const PostingSet* s = index.region_set(*f.region)) base = *s;
    } else {
      for (const auto& [k, e] : entries) {
        if (!f.member_id || k.first == *f.member_id) base.insert(k);
      }
    }
  }
  if (f.member_id) absl::erase_if(base, [&](const CapabilityKey& k) { return k.first != *f.member_id; });
  if (f.state && !base.empty()) {
    const PostingSet* s = index.state_set(*f.state);
    if (!s) return CandidateKeys::owned({});
    keep_only(base, *s);
  }
  if (f.region && !base.empty()) {
    const PostingSet* s = index.region_set(*f.region);
    if (!s) return CandidateKeys::owned({});
    keep_only(base, *s);
  }
  if (!f.tags_any.empty() && !base.empty()) {
    PostingSet any;
    for (const auto& t : f.tags_any) {
      if (const PostingSet* s = index.literal_set(t)) any.insert(s->begin(), s->end());
    }
    if (any.empty()) return CandidateKeys::owned({});
    keep_only(base, any);
  }
  for (const auto& u : unions) {
    if (base.empty()) break;
    if (u.empty()) return CandidateKeys::owned({});
    keep_only(base, u);
  }
  if (narrow_by_groups) {
    std::vector<const PostingSet*> sets;
    for (const auto& g : f.tag_groups_all) {
      if (base.empty()) break;
      if (g.empty()) continue;
      sets.clear();
      for (const auto& t : g) {
        if (const PostingSet* s = index.synthetic_set(t)) sets.push_back(s);
      }
      if (sets.empty()) return CandidateKeys::owned({});
      absl::erase_if(base, [&](const CapabilityKey& k) {
        return std::none_of(sets.begin(), sets.end(), [&](const PostingSet* s) { return s->contains(k); });
      });
    }
  }
  return CandidateKeys::owned(std::move(base));
}

Result composite_query(const CapabilityEntries& entries, const CapabilityIndexInner& index,
                       const fold::CapabilityFilter& filter) {
  Result out;
  auto c = resolve_candidate_keys(entries, index, filter);
  emit(entries, c.keys(), filter.limit, out);
  return out;
}

Result CapabilityFoldKind::query(const CapabilityEntries& entries, const Index& index, const Query& query) {
  Result out;
  std::visit(
      [&](const auto& q) {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, CapabilityQuery::Composite>) {
          out = composite_query(entries, index, q.filter);
        } else if constexpr (std::is_same_v<Q, CapabilityQuery::ByMemberId>) {
          for (const auto& [k, e] : entries) {
            if (k.first == q.member_id) out.emplace_back(k, e.payload);
          }
        } else if constexpr (std::is_same_v<Q, CapabilityQuery::AllTags>) {
          emit(entries, resolve_keys_all_tags(index, q.tags), 0, out);
        } else if constexpr (std::is_same_v<Q, CapabilityQuery::AnyTags>) {
          PostingSet any;
          for (const auto& t : q.tags) {
            if (const PostingSet* s = index.literal_set(t)) any.insert(s->begin(), s->end());
          }
          emit(entries, any, 0, out);
        } else if constexpr (std::is_same_v<Q, CapabilityQuery::ByState>) {
          if (const PostingSet* s = index.state_set(q.state)) emit(entries, *s, 0, out);
        } else {
          if (const PostingSet* s = index.region_set(q.region)) emit(entries, *s, 0, out);
        }
      },
      query.q);
  return out;
}

std::optional<base::SocketAddr> reflex_addr_for(const CapabilityFold& fold, uint64_t node_id) {
  auto r = fold.read_state();
  auto it = r->by_publisher.find(node_id);
  if (it == r->by_publisher.end()) return std::nullopt;
  for (const auto& k : it->second) {
    auto e = r->entries.find(k);
    if (e != r->entries.end() && e->second.payload.reflex_addr) return e->second.payload.reflex_addr;
  }
  return std::nullopt;
}

}  // namespace zav::zura
