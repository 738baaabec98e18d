#include "mirvan/tasks/query.h"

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

TaskList TasksFilterSpec::execute(const TasksState& state) const {
  TaskList out;
  if (limit && *limit == 0) return out;
  for (const auto& [key, task] : state.tasks) {
    if (matches(task)) out.push_back(task);
  }
  if (order_by) sort_by_order(out, *order_by, [](const Task& t) -> const Task& { return t; });
  if (limit && out.size() > *limit) out.erase(out.begin() + static_cast<std::ptrdiff_t>(*limit), out.end());
  return out;
}

bool same_tasks(const TaskList& a, const TaskList& b) { return a == b; }

TaskList TasksQuery::execute() const {
  std::shared_lock lk(state_->mu);
  return spec_.execute(state_->value);
}

}  // namespace zav::mirvan
