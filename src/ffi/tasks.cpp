// The tasks store: adapter, commands, queries, watches and waits.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "ffi/codes.h"
#include "ffi/guard.h"
#include "ffi/handle.h"
#include "ffi/out.h"
#include "ffi/store.h"
#include "ffi/stream.h"
#include "ffi/text.h"
#include "mirvan/order_by.h"
#include "mirvan/tasks/adapter.h"
#include "zav/zav.h"

namespace zav::ffi {
namespace {

namespace json = base::json;
using mirvan::TasksAdapter;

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

struct TasksStore {
  using Adapter = TasksAdapter;
  using List = mirvan::TaskList;
  template <class B>
  static int32_t filter(const char* filter_json, B& builder);
  static std::string render(const List& tasks);
};
using Exports = StoreExports<TasksStore>;

// The filter of `filter_json` (null: no condition) applied to `builder`, or
// the code refusing it.
template <class B>
int32_t TasksStore::filter(const char* filter_json, B& builder) {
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

std::string TasksStore::render(const mirvan::TaskList& tasks) {
  std::vector<TaskJson> out;
  out.reserve(tasks.size());
  for (const auto& t : tasks)
    out.push_back({t.id, t.title, std::string(mirvan::to_string(t.status)), t.created_ns, t.updated_ns});
  return json::encode(out);
}

}  // namespace
}  // namespace zav::ffi

using namespace zav::ffi;

extern "C" {

ZAV_EXPORT int32_t zav_tasks_adapter_open(ZavPelox* pelox, uint64_t origin_hash, int32_t persistent,
                                          ZavTasks** out_handle) {
  return catch_all_fatal("zav_tasks_adapter_open", [&] { return Exports::open(pelox, origin_hash, persistent, out_handle); });
}

ZAV_EXPORT int32_t zav_tasks_create(ZavTasks* handle, uint64_t id, const char* title, uint64_t now_ns,
                                    uint64_t* out_seq) {
  return catch_all_fatal("zav_tasks_create", [&]() -> int32_t {
    if (handle == nullptr || title == nullptr || out_seq == nullptr) return code(StateCode::NullArgument);
    return on_adapter<TasksAdapter>(handle, [&](const TasksAdapter& a) -> int32_t {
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
    return on_adapter<TasksAdapter>(handle, [&](const TasksAdapter& a) -> int32_t {
      auto text = c_text(new_title);
      if (!text) return code(StateCode::NotUtf8);
      return command_out(a.rename(id, std::string(*text), now_ns), out_seq);
    });
  });
}

ZAV_EXPORT int32_t zav_tasks_complete(ZavTasks* handle, uint64_t id, uint64_t now_ns, uint64_t* out_seq) {
  return catch_all_fatal("zav_tasks_complete", [&]() -> int32_t {
    if (handle == nullptr || out_seq == nullptr) return code(StateCode::NullArgument);
    return on_adapter<TasksAdapter>(handle,
                                    [&](const TasksAdapter& a) { return command_out(a.complete(id, now_ns), out_seq); });
  });
}

ZAV_EXPORT int32_t zav_tasks_delete(ZavTasks* handle, uint64_t id, uint64_t* out_seq) {
  return catch_all_fatal("zav_tasks_delete", [&]() -> int32_t {
    if (handle == nullptr || out_seq == nullptr) return code(StateCode::NullArgument);
    return on_adapter<TasksAdapter>(handle, [&](const TasksAdapter& a) { return command_out(a.delete_(id), out_seq); });
  });
}

ZAV_EXPORT int32_t zav_tasks_adapter_close(ZavTasks* handle) {
  return catch_all_fatal("zav_tasks_adapter_close", [&] { return Exports::close(handle); });
}

ZAV_EXPORT void zav_tasks_adapter_free(ZavTasks* handle) { Exports::free(handle); }

ZAV_EXPORT int32_t zav_tasks_list(ZavTasks* handle, const char* filter_json, char** out_json, size_t* out_len) {
  return catch_all_fatal("zav_tasks_list", [&] { return Exports::list(handle, filter_json, out_json, out_len); });
}

ZAV_EXPORT int32_t zav_tasks_snapshot_and_watch(ZavTasks* handle, const char* filter_json, char** out_json,
                                                size_t* out_len, ZavTasksWatch** out_watch) {
  return catch_all_fatal("zav_tasks_snapshot_and_watch", [&] {
    return Exports::snapshot_and_watch(handle, filter_json, out_json, out_len, out_watch);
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
  return catch_all_fatal("zav_tasks_wait_for_seq", [&] { return Exports::wait_seq(handle, seq, timeout_ms); });
}

ZAV_EXPORT int32_t zav_tasks_wait_for_token(ZavTasks* handle, uint64_t origin_hash, uint64_t seq,
                                            uint32_t timeout_ms) {
  return catch_all_fatal("zav_tasks_wait_for_token",
                         [&] { return Exports::wait_token(handle, origin_hash, seq, timeout_ms); });
}

}  // extern "C"
