// The tasks store: adapter, commands, queries, watches and waits.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "ffi/codes.h"
#include "ffi/fold_waits.h"
#include "ffi/guard.h"
#include "ffi/handle.h"
#include "ffi/out.h"
#include "ffi/state.h"
#include "ffi/stream.h"
#include "ffi/text.h"
#include "mirvan/order_by.h"
#include "mirvan/tasks/adapter.h"
#include "zav/zav.h"

namespace zav::ffi {
namespace {

namespace json = base::json;
using mirvan::TasksAdapter;

struct TasksPayload {
  TasksAdapter adapter;
};
using TasksHandle = Guarded<TasksPayload>;

constexpr int32_t kAdapterFailed = code(StateCode::AdapterFailed);

struct TasksFilterJson {
  std::optional<std::string> status;
  std::optional<std::string> title_contains;
  std::optional<uint64_t> created_after_ns;
  std::optional<uint64_t> created_before_ns;
  std::optional<uint64_t> updated_after_ns;
  std::optional<uint64_t> updated_before_ns;
  std::optional<std::string> order_by;
  std::optional<uint32_t> limit;
  static constexpr auto json_record() {
    return json::record<TasksFilterJson>(
               "struct TasksFilterJson", json::opt("status", &TasksFilterJson::status),
               json::opt("title_contains", &TasksFilterJson::title_contains),
               json::opt("created_after_ns", &TasksFilterJson::created_after_ns),
               json::opt("created_before_ns", &TasksFilterJson::created_before_ns),
               json::opt("updated_after_ns", &TasksFilterJson::updated_after_ns),
               json::opt("updated_before_ns", &TasksFilterJson::updated_before_ns),
               json::opt("order_by", &TasksFilterJson::order_by), json::opt("limit", &TasksFilterJson::limit))
        .exact_array();
  }
};

struct TaskJson {
  uint64_t id = 0;
  std::string title;
  std::string status;
  uint64_t created_ns = 0;
  uint64_t updated_ns = 0;
  static constexpr auto json_record() {
    return json::record<TaskJson>("struct TaskJson", json::field("id", &TaskJson::id),
                                  json::field("title", &TaskJson::title), json::field("status", &TaskJson::status),
                                  json::field("created_ns", &TaskJson::created_ns),
                                  json::field("updated_ns", &TaskJson::updated_ns));
  }
};

// The filter of `filter_json` (null: no condition) applied to `builder`, or
// the code refusing it.
template <class B>
int32_t apply_filter(const char* filter_json, B& builder) {
  if (filter_json == nullptr) return code(StateCode::Ok);
  auto text = c_text(filter_json);
  if (!text) return code(StateCode::NotUtf8);
  auto f = json::decode<TasksFilterJson>(*text);
  if (!f) return code(StateCode::Invalid);
  if (f->status) {
    auto s = mirvan::parse_task_status(*f->status);
    if (!s) return code(StateCode::Invalid);
    builder.status(*s);
  }
  std::optional<mirvan::TasksOrderBy> order;
  if (f->order_by) {
    order = mirvan::parse_result_order(*f->order_by);
    if (!order) return code(StateCode::Invalid);
  }
  if (f->title_contains) builder.title_contains(*f->title_contains);
  if (f->created_after_ns) builder.created_after_ns(*f->created_after_ns);
  if (f->created_before_ns) builder.created_before_ns(*f->created_before_ns);
  if (f->updated_after_ns) builder.updated_after_ns(*f->updated_after_ns);
  if (f->updated_before_ns) builder.updated_before_ns(*f->updated_before_ns);
  if (order) builder.order_by(*order);
  if (f->limit) builder.limit(*f->limit);
  return code(StateCode::Ok);
}

std::string tasks_json(const mirvan::TaskList& tasks) {
  std::vector<TaskJson> out;
  out.reserve(tasks.size());
  for (const auto& t : tasks)
    out.push_back({t.id, t.title, std::string(mirvan::to_string(t.status)), t.created_ns, t.updated_ns});
  return json::encode(out);
}

class TasksWatchSource final : public StreamSource {
 public:
  explicit TasksWatchSource(mirvan::TasksStream s) : stream_(std::move(s)) {}
  rt::Task<StreamStep> next() override {
    auto list = co_await stream_.next();
    if (!list) co_return StreamStep::ended();
    co_return StreamStep::item([l = std::move(*list)] { return tasks_json(l); });
  }

 private:
  mirvan::TasksStream stream_;
};

// On the runtime, so that the watch's task starts there.
rt::Task<std::pair<mirvan::TaskList, mirvan::TasksStream>> start_watch(TasksAdapter a, mirvan::TasksWatcher w) {
  co_return a.snapshot_and_watch(std::move(w));
}

template <class F>
int32_t on_tasks(ZavTasks* h, F&& body) {
  return with_handle(guarded<TasksHandle>(h), fail_of<int32_t>(HandleKind::StateAdapter),
                     [&](TasksPayload& p) -> int32_t { return body(p.adapter); });
}

// A command's outcome: the log seq through `out_seq`, or -101.
int32_t command_out(const base::Result<uint64_t, mirvan::MirvanAdapterError>& r, uint64_t* out_seq) {
  if (!r) return kAdapterFailed;
  *out_seq = *r;
  return code(StateCode::Ok);
}

}  // namespace
}  // namespace zav::ffi

using namespace zav::ffi;

extern "C" {

ZAV_EXPORT int32_t zav_tasks_adapter_open(ZavPelox* pelox, uint64_t origin_hash, int32_t persistent,
                                          ZavTasks** out_handle) {
  return catch_all_fatal("zav_tasks_adapter_open", [&]() -> int32_t {
    if (pelox == nullptr || out_handle == nullptr) return code(StateCode::NullArgument);
    return on_manager(pelox, [&](const std::shared_ptr<zav::pelox::Pelox>& core) -> int32_t {
      zav::pelox::PeloxFileConfig config;
      config.persistent = persistent != 0;
      auto opened = state_block_on(TasksAdapter::open_with_config(core, origin_hash, std::move(config)));
      if (!opened || !*opened) return kAdapterFailed;
      auto payload = std::make_unique<TasksPayload>(TasksPayload{std::move(**opened)});
      *out_handle = opaque<ZavTasks>(TasksHandle::make(std::move(payload)));
      return code(StateCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_tasks_create(ZavTasks* handle, uint64_t id, const char* title, uint64_t now_ns,
                                    uint64_t* out_seq) {
  return catch_all_fatal("zav_tasks_create", [&]() -> int32_t {
    if (handle == nullptr || title == nullptr || out_seq == nullptr) return code(StateCode::NullArgument);
    return on_tasks(handle, [&](const TasksAdapter& a) -> int32_t {
      auto text = c_text(title);
      if (!text) return code(StateCode::NotUtf8);
      return command_out(a.create(id, std::string(*text), now_ns), out_seq);
    });
  });
}

ZAV_EXPORT int32_t zav_tasks_rename(ZavTasks* handle, uint64_t id, const char* new_title, uint64_t now_ns,
                                    uint64_t* out_seq) {
  return catch_all_fatal("zav_tasks_rename", [&]() -> int32_t {
    if (handle == nullptr || new_title == nullptr || out_seq == nullptr) return code(StateCode::NullArgument);
    return on_tasks(handle, [&](const TasksAdapter& a) -> int32_t {
      auto text = c_text(new_title);
      if (!text) return code(StateCode::NotUtf8);
      return command_out(a.rename(id, std::string(*text), now_ns), out_seq);
    });
  });
}

ZAV_EXPORT int32_t zav_tasks_complete(ZavTasks* handle, uint64_t id, uint64_t now_ns, uint64_t* out_seq) {
  return catch_all_fatal("zav_tasks_complete", [&]() -> int32_t {
    if (handle == nullptr || out_seq == nullptr) return code(StateCode::NullArgument);
    return on_tasks(handle, [&](const TasksAdapter& a) { return command_out(a.complete(id, now_ns), out_seq); });
  });
}

ZAV_EXPORT int32_t zav_tasks_delete(ZavTasks* handle, uint64_t id, uint64_t* out_seq) {
  return catch_all_fatal("zav_tasks_delete", [&]() -> int32_t {
    if (handle == nullptr || out_seq == nullptr) return code(StateCode::NullArgument);
    return on_tasks(handle, [&](const TasksAdapter& a) { return command_out(a.delete_(id), out_seq); });
  });
}

ZAV_EXPORT int32_t zav_tasks_adapter_close(ZavTasks* handle) {
  return catch_all_fatal("zav_tasks_adapter_close", [&]() -> int32_t {
    return on_tasks(handle, [](const TasksAdapter& a) {
      a.close();
      return code(StateCode::Ok);
    });
  });
}

ZAV_EXPORT void zav_tasks_adapter_free(ZavTasks* handle) {
  if (handle != nullptr) (void)guarded<TasksHandle>(handle)->release();
}

ZAV_EXPORT int32_t zav_tasks_list(ZavTasks* handle, const char* filter_json, char** out_json, size_t* out_len) {
  return catch_all_fatal("zav_tasks_list", [&]() -> int32_t {
    if (handle == nullptr || out_json == nullptr || out_len == nullptr) return code(StateCode::NullArgument);
    *out_json = nullptr;
    *out_len = 0;
    return on_tasks(handle, [&](const TasksAdapter& a) -> int32_t {
      auto query = a.query();
      if (int32_t rc = apply_filter(filter_json, query); rc != 0) return rc;
      return write_string_out(tasks_json(query.execute()), out_json, out_len);
    });
  });
}

ZAV_EXPORT int32_t zav_tasks_snapshot_and_watch(ZavTasks* handle, const char* filter_json, char** out_json,
                                                size_t* out_len, ZavTasksWatch** out_watch) {
  return catch_all_fatal("zav_tasks_snapshot_and_watch", [&]() -> int32_t {
    if (handle == nullptr || out_json == nullptr || out_len == nullptr || out_watch == nullptr)
      return code(StateCode::NullArgument);
    *out_json = nullptr;
    *out_len = 0;
    return on_tasks(handle, [&](const TasksAdapter& a) -> int32_t {
      auto watcher = a.watch();
      if (int32_t rc = apply_filter(filter_json, watcher); rc != 0) return rc;
      auto started = state_block_on(start_watch(a, std::move(watcher)));
      if (!started) return kAdapterFailed;
      if (int32_t rc = write_string_out(tasks_json(started->first), out_json, out_len); rc != 0) return rc;
      auto stream = std::make_unique<Stream>(std::make_unique<TasksWatchSource>(std::move(started->second)));
      *out_watch = opaque<ZavTasksWatch>(StreamHandle::make(std::move(stream)));
      return code(StateCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_tasks_watch_next(ZavTasksWatch* watch, uint32_t timeout_ms, char** out_json,
                                        size_t* out_len) {
  return catch_all_fatal("zav_tasks_watch_next", [&] {
    return stream_next(guarded<StreamHandle>(watch), timeout_ms, out_json, out_len);
  });
}

ZAV_EXPORT void zav_tasks_watch_free(ZavTasksWatch* watch) { stream_free(guarded<StreamHandle>(watch)); }

ZAV_EXPORT int32_t zav_tasks_wait_for_seq(ZavTasks* handle, uint64_t seq, uint32_t timeout_ms) {
  return catch_all_fatal("zav_tasks_wait_for_seq", [&] {
    return on_tasks(handle, [&](const TasksAdapter& a) { return wait_for_seq(a.adapter(), seq, timeout_ms); });
  });
}

ZAV_EXPORT int32_t zav_tasks_wait_for_token(ZavTasks* handle, uint64_t origin_hash, uint64_t seq,
                                            uint32_t timeout_ms) {
  return catch_all_fatal("zav_tasks_wait_for_token", [&] {
    return on_tasks(handle,
                    [&](const TasksAdapter& a) { return wait_for_token(a.adapter(), origin_hash, seq, timeout_ms); });
  });
}

}  // extern "C"
