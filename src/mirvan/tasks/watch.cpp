#include "mirvan/tasks/watch.h"

#include <mutex>

#include "mirvan/detail/watch_task.h"

namespace zav::mirvan {

namespace {

struct Evaluate {
  std::shared_ptr<const LockedState<TasksState>> state;
  TasksFilterSpec spec;
  TaskList operator()() const {
    std::shared_lock lk(state->mu);
    return spec.execute(state->value);
  }
};

}  // namespace

TasksStream TasksWatcher::stream() { return start(std::nullopt); }

TasksStream TasksWatcher::start(std::optional<TaskList> skip_first_if_equal) {
  if (!spec_.order_by) spec_.order_by = TasksOrderBy::IdAsc;
  Evaluate evaluate{std::move(state_), std::move(spec_)};
  TaskList first = evaluate();
  auto runtime = rt::Runtime::current();
  if (!runtime) runtime = runtime_.lock();
  return detail::start_watch<TaskList>(runtime, std::move(changes_), std::move(evaluate), &same_tasks,
                                       std::move(first), std::move(skip_first_if_equal), std::move(user_));
}

}  // namespace zav::mirvan
