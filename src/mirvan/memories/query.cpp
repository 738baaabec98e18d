#include "mirvan/memories/query.h"

#include <algorithm>
#include <mutex>

namespace zav::mirvan {

namespace {

bool has_tag(const Memory& m, const std::string& tag) {
  return std::find(m.tags.begin(), m.tags.end(), tag) != m.tags.end();
}

}  // namespace

bool MemoriesFilterSpec::matches(const Memory& m) const {
  if (ids && !ids->contains(m.id)) return false;
  if (source && m.source != *source) return false;
  if (tag && !has_tag(m, *tag)) return false;
  if (any_tag && !any_tag->empty() &&
      std::none_of(any_tag->begin(), any_tag->end(), [&m](const std::string& t) { return has_tag(m, t); })) {
    return false;
  }
  if (all_tags && !std::all_of(all_tags->begin(), all_tags->end(), [&m](const std::string& t) { return has_tag(m, t); })) {
    return false;
  }
  if (pinned && m.pinned != *pinned) return false;
  if (created_after_ns && m.created_ns < *created_after_ns) return false;
  if (created_before_ns && m.created_ns > *created_before_ns) return false;
  if (updated_after_ns && m.updated_ns < *updated_after_ns) return false;
  if (updated_before_ns && m.updated_ns > *updated_before_ns) return false;
  // The one test that reads the whole text goes last, after the cheap ones
  // have turned most records away.
  return !content_contains || content_contains->matches(m.content);
}

MemoryList MemoriesFilterSpec::execute(const MemoriesState& state) const {
  MemoryList out;
  if (limit && *limit == 0) return out;
  for (const auto& [key, m] : state.memories) {
    if (matches(*m)) out.push_back(m);
  }
  if (order_by) sort_by_order(out, *order_by, [](const MemoryRef& m) -> const Memory& { return *m; });
  if (limit && out.size() > *limit) out.erase(out.begin() + static_cast<std::ptrdiff_t>(*limit), out.end());
  return out;
}

bool same_memories(const MemoryList& a, const MemoryList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && *a[i] != *b[i]) return false;
  }
  return true;
}

MemoryList MemoriesQuery::execute() const {
  std::shared_lock lk(state_->mu);
  return spec_.execute(state_->value);
}

}  // namespace zav::mirvan
