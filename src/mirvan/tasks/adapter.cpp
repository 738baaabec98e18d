#include "mirvan/tasks/adapter.h"

#include "mirvan/detail/model.h"
#include "mirvan/tasks/fold.h"

namespace zav::mirvan {

namespace {

// Room for the header and a short body.
constexpr size_t kCommandCapacity = 152;

}  // namespace

rt::Task<base::Result<TasksAdapter, MirvanAdapterError>> TasksAdapter::open_with_config(
    std::shared_ptr<pelox::Pelox> pelox, uint64_t origin_hash, pelox::PeloxFileConfig file_config) {
  auto a = co_await detail::open_model<TasksState, TasksFold>(std::move(pelox), kTasksChannel, origin_hash,
                                                              std::move(file_config));
  if (!a) co_return base::fail(std::move(a.error()));
  co_return TasksAdapter(std::move(*a));
}

rt::Task<base::Result<TasksAdapter, MirvanAdapterError>> TasksAdapter::open_from_snapshot_with_config(
    std::shared_ptr<pelox::Pelox> pelox, uint64_t origin_hash, std::vector<uint8_t> state_bytes,
    std::optional<uint64_t> last_seq, pelox::PeloxFileConfig file_config) {
  auto a = co_await detail::open_model_from_snapshot<TasksState, TasksFold>(
      std::move(pelox), kTasksChannel, "tasks", &decode_tasks_state, origin_hash, std::move(state_bytes), last_seq,
      std::move(file_config));
  if (!a) co_return base::fail(std::move(a.error()));
  co_return TasksAdapter(std::move(*a));
}

base::Result<uint64_t, MirvanAdapterError> TasksAdapter::create(uint64_t id, std::string title,
                                                                uint64_t now_ns) const {
  return adapter_.append_command(tasks_code::kCreate, kCommandCapacity, [&](base::compact::Writer& w) {
    w.u64(id);
    w.str(title);
    w.u64(now_ns);
  });
}

base::Result<uint64_t, MirvanAdapterError> TasksAdapter::rename(uint64_t id, std::string title,
                                                                uint64_t now_ns) const {
  return adapter_.append_command(tasks_code::kRename, kCommandCapacity, [&](base::compact::Writer& w) {
    w.u64(id);
    w.str(title);
    w.u64(now_ns);
  });
}

base::Result<uint64_t, MirvanAdapterError> TasksAdapter::complete(uint64_t id, uint64_t now_ns) const {
  return adapter_.append_command(tasks_code::kComplete, kCommandCapacity, [&](base::compact::Writer& w) {
    w.u64(id);
    w.u64(now_ns);
  });
}

base::Result<uint64_t, MirvanAdapterError> TasksAdapter::delete_(uint64_t id) const {
  return adapter_.append_command(tasks_code::kDelete, kCommandCapacity,
                                 [&](base::compact::Writer& w) { w.u64(id); });
}

ModelSnapshot TasksAdapter::snapshot() const { return detail::take_snapshot(adapter_, &encode_tasks_state); }

TasksWatcher TasksAdapter::watch() const {
  auto runtime = adapter_.runtime();
  return TasksWatcher(adapter_.state(), adapter_.changes(), runtime, adapter_.user());
}

std::pair<TaskList, TasksStream> TasksAdapter::snapshot_and_watch(TasksWatcher watcher) const {
  TasksFilterSpec spec = watcher.spec();
  if (!spec.order_by) spec.order_by = TasksOrderBy::IdAsc;
  TaskList now;
  {
    std::shared_lock lk(adapter_.state()->mu);
    now = spec.execute(adapter_.state()->value);
  }
  TasksStream stream = watcher.start(now);
  return {std::move(now), std::move(stream)};
}

}  // namespace zav::mirvan
