#include "mirvan/tasks/fold.h"

#include <utility>

#include "mirvan/event_meta.h"

namespace zav::mirvan {

std::string_view to_string(TaskStatus status) {
  return status == TaskStatus::Completed ? "completed" : "pending";
}

std::optional<TaskStatus> parse_task_status(std::string_view text) {
  if (text == "pending") return TaskStatus::Pending;
  if (text == "completed") return TaskStatus::Completed;
  return std::nullopt;
}

namespace {

using base::CompactError;
using base::compact::Reader;
template <class T>
using R = base::Result<T, CompactError>;

pelox::PeloxError undecodable(const CompactError& e) { return pelox::PeloxError::decode(e.to_string()); }

R<TaskStatus> read_status(Reader& r) {
  auto v = r.u32();
  if (!v) return base::fail(v.error());
  if (*v > 1) return base::fail(CompactError{base::CompactErrorKind::InvalidValue});
  return static_cast<TaskStatus>(*v);
}

struct Titled {
  uint64_t id;
  std::string title;
  uint64_t now_ns;
};

R<Titled> read_titled(Reader& r) {
  auto id = r.u64();
  if (!id) return base::fail(id.error());
  auto title = r.str();
  if (!title) return base::fail(title.error());
  auto now = r.u64();
  if (!now) return base::fail(now.error());
  return Titled{*id, std::move(*title), *now};
}

}  // namespace

base::Result<void, pelox::PeloxError> TasksFold::apply(const pelox::PeloxEvent& event, TasksState& state) {
  auto meta = check_event("tasks", event);
  if (!meta) return base::fail(std::move(meta.error()));
  Reader r(event.payload.span().subspan(kEventMetaSize));
  switch (meta->dispatch) {
    case tasks_code::kCreate: {
      auto b = read_titled(r);
      if (!b) return base::fail(undecodable(b.error()));
      state.tasks.insert_or_assign(b->id, Task{b->id, std::move(b->title), TaskStatus::Pending, b->now_ns, b->now_ns});
      return {};
    }
    case tasks_code::kRename: {
      auto b = read_titled(r);
      if (!b) return base::fail(undecodable(b.error()));
      if (auto it = state.tasks.find(b->id); it != state.tasks.end()) {
        it->second.title = std::move(b->title);
        it->second.updated_ns = b->now_ns;
      }
      return {};
    }
    case tasks_code::kComplete: {
      auto id = r.u64();
      if (!id) return base::fail(undecodable(id.error()));
      auto now = r.u64();
      if (!now) return base::fail(undecodable(now.error()));
      if (auto it = state.tasks.find(*id); it != state.tasks.end()) {
        it->second.status = TaskStatus::Completed;
        it->second.updated_ns = *now;
      }
      return {};
    }
    case tasks_code::kDelete: {
      auto id = r.u64();
      if (!id) return base::fail(undecodable(id.error()));
      state.tasks.erase(*id);
      return {};
    }
    default:
      return {};
  }
}

void encode_tasks_state(base::compact::Writer& w, const TasksState& state) {
  w.usize(state.tasks.size());
  for (const auto& [key, task] : state.tasks) {
    w.u64(key);
    w.u64(task.id);
    w.str(task.title);
    w.u8(static_cast<uint8_t>(task.status));
    w.u64(task.created_ns);
    w.u64(task.updated_ns);
  }
}

base::Result<TasksState, CompactError> decode_tasks_state(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  TasksState state;
  auto n = r.seq_each([&state](Reader& in, size_t) -> R<void> {
    auto key = in.u64();
    if (!key) return base::fail(key.error());
    auto id = in.u64();
    if (!id) return base::fail(id.error());
    auto title = in.str();
    if (!title) return base::fail(title.error());
    auto status = read_status(in);
    if (!status) return base::fail(status.error());
    auto created = in.u64();
    if (!created) return base::fail(created.error());
    auto updated = in.u64();
    if (!updated) return base::fail(updated.error());
    state.tasks.insert_or_assign(*key, Task{*id, std::move(*title), *status, *created, *updated});
    return {};
  });
  if (!n) return base::fail(n.error());
  return state;
}

}  // namespace zav::mirvan
