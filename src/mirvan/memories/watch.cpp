#include "mirvan/memories/watch.h"

#include <mutex>

#include "mirvan/detail/watch_task.h"

namespace zav::mirvan {

namespace {

struct Evaluate {
  std::shared_ptr<const LockedState<MemoriesState>> state;
  MemoriesFilterSpec spec;
  MemoryList operator()() const {
    std::shared_lock lk(state->mu);
    return spec.execute(state->value);
  }
};

}  // namespace

MemoriesStream MemoriesWatcher::stream() { return start(std::nullopt); }

MemoriesStream MemoriesWatcher::start(std::optional<MemoryList> skip_first_if_equal) {
  if (!spec_.order_by) spec_.order_by = MemoriesOrderBy::IdAsc;
  Evaluate evaluate{std::move(state_), std::move(spec_)};
  MemoryList first = evaluate();
  auto runtime = rt::Runtime::current();
  if (!runtime) runtime = runtime_.lock();
  return detail::start_watch<MemoryList>(runtime, std::move(changes_), std::move(evaluate), &same_memories,
                                         std::move(first), std::move(skip_first_if_equal), std::move(user_));
}

}  // namespace zav::mirvan
