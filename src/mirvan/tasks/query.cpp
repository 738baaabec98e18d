#include "mirvan/tasks/query.h"

#include <algorithm>
#include <vector>

#include <mutex>

namespace zav::mirvan {

bool TasksFilterSpec::matches(const Task& t) const {
  if (status && t.status != *status) return false;
  if (ids && !ids->contains(t.id)) return false;
  if (created_after_ns && t.created_ns < *created_after_ns) return false;
  if (created_before_ns && t.created_ns > *created_before_ns) return false;
  if (updated_after_ns && t.updated_ns < *updated_after_ns) return false;
  if (updated_before_ns && t.updated_ns > *updated_before_ns) return false;
  if (title_contains && !title_contains->matches(t.title)) return false;
  return true;
}

namespace {

// A kept task with its sort key read once; descending orders store the
// key's complement, so one ascending sort on (key, position) gives the
// stable order of either direction.
struct Kept {
  uint64_t key;
  size_t pos;
  const Task* task;
  friend bool operator<(const Kept& a, const Kept& b) { return a.key != b.key ? a.key < b.key : a.pos < b.pos; }
};

uint64_t sort_key(const Task& t, TasksOrderBy order) {
  switch (order) {
    case TasksOrderBy::IdAsc: return t.id;
    case TasksOrderBy::IdDesc: return ~t.id;
    case TasksOrderBy::CreatedAsc: return t.created_ns;
    case TasksOrderBy::CreatedDesc: return ~t.created_ns;
    case TasksOrderBy::UpdatedAsc: return t.updated_ns;
    case TasksOrderBy::UpdatedDesc: return ~t.updated_ns;
  }
  return t.id;
}

}  // namespace

TaskList TasksFilterSpec::execute(const TasksState& state) const {
  TaskList out;
  if (limit && *limit == 0) return out;
  // Sorted by key and position and copied once cut to the limit: a query
  // that keeps many tasks but returns a few copies only those.
  std::vector<Kept> kept;
  for (const auto& [key, task] : state.tasks) {
    if (matches(task)) kept.push_back(Kept{order_by ? sort_key(task, *order_by) : 0, kept.size(), &task});
  }
  const size_t n = limit ? std::min(*limit, kept.size()) : kept.size();
  if (order_by) {
    if (n < kept.size()) {
      std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end());
    } else {
      std::sort(kept.begin(), kept.end());
    }
  }
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(*kept[i].task);
  return out;
}

bool same_tasks(const TaskList& a, const TaskList& b) { return a == b; }

TaskList TasksQuery::execute() const {
  std::shared_lock lk(state_->mu);
  return spec_.execute(state_->value);
}

}  // namespace zav::mirvan
