// The task store classes: TasksAdapter (blocking), its asyncio sibling
// AsyncTasksAdapter, the Task record and the task watch iterators.
//
// Both adapter classes share one core adapter, whose copies count as its
// users (a pending wait and a live watch too), so the fold task ends once
// the last of them is gone. Commands, queries, counts and snapshots run on
// the calling thread with the interpreter lock held; only opens, waits and
// watch steps let it go (blocking) or run on the shared runtime (async).
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text_quote.h"
#include "convert.h"
#include "mirvan/adapter.h"
#include "mirvan/tasks/adapter.h"
#include "mirvan_common.h"
#include "pelox.h"
#include "pelox/manager.h"
#include "watch_inner.h"

namespace zav::python {

namespace {

using mirvan::TaskList;

struct PyTasksAdapter {
  mirvan::TasksAdapter adapter;
  std::shared_ptr<GuardedRuntime> runtime;
};

struct PyAsyncTasksAdapter {
  mirvan::TasksAdapter adapter;
};

struct PyTask {
  mirvan::Task task;
};

using TaskWatchInner = WatchIterInner<state::ListSource<mirvan::TasksStream, TaskList>, TaskList>;
using PyTaskWatchIter = state::BlockingWatchIter<TaskWatchInner>;
using PyAsyncTaskWatchIter = state::AsyncWatchIter<TaskWatchInner>;

py::list task_list(TaskList&& tasks) {
  py::list out(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) out[i] = py::cast(PyTask{std::move(tasks[i])});
  return out;
}

py::object task_list_object(TaskList&& tasks) { return task_list(std::move(tasks)); }

// ---- opening ----

PyTasksAdapter open_tasks(py::handle pelox, py::handle origin_hash, py::handle persistent) {
  return state::open_adapter<PyTasksAdapter, mirvan::TasksAdapter>(pelox, origin_hash, persistent,
                                                                   "TasksAdapter open failed: ");
}

PyTasksAdapter open_tasks_from_snapshot(py::handle pelox, py::handle origin_hash, py::handle state_bytes,
                                        py::handle last_seq, py::handle persistent) {
  return state::open_adapter_from_snapshot<PyTasksAdapter, mirvan::TasksAdapter>(
      pelox, origin_hash, state_bytes, last_seq, persistent, "TasksAdapter open_from_snapshot failed: ");
}

// ---- the methods both adapter classes share ----

using state::command;

py::tuple snapshot_of(const mirvan::TasksAdapter& a) { return state::snapshot_tuple(a.snapshot()); }

// The filter keywords, converted in signature order.
struct FilterArgs {
  std::optional<std::string> status, title_contains, order_by;
  std::optional<uint64_t> created_after_ns, created_before_ns, updated_after_ns, updated_before_ns;
  std::optional<uint32_t> limit;
};

FilterArgs filter_args(py::handle status, py::handle title_contains, py::handle created_after_ns,
                       py::handle created_before_ns, py::handle updated_after_ns, py::handle updated_before_ns,
                       py::handle order_by, py::handle limit) {
  FilterArgs f;
  f.status = to_optional_str(status, "status");
  f.title_contains = to_optional_str(title_contains, "title_contains");
  f.created_after_ns = opt_u64(created_after_ns, "created_after_ns");
  f.created_before_ns = opt_u64(created_before_ns, "created_before_ns");
  f.updated_after_ns = opt_u64(updated_after_ns, "updated_after_ns");
  f.updated_before_ns = opt_u64(updated_before_ns, "updated_before_ns");
  f.order_by = to_optional_str(order_by, "order_by");
  if (!limit.is_none()) f.limit = to_int<uint32_t>(limit, "limit");
  return f;
}

// The words lower-cased in full, as the needle is.
std::string lowered(std::string_view text) { return mirvan::AsciiInsensitiveNeedle::from(text).lowered(); }

// Applies the filter to a query or watcher; a bad status is reported
// before a bad order.
template <class Builder>
void apply_filter(Builder& b, const FilterArgs& f) {
  if (f.status) {
    const std::string word = lowered(*f.status);
    auto status = mirvan::parse_task_status(word);
    if (!status) {
      raise(PyExc_ValueError, "invalid status " + base::quoted_form(word) + " (expected 'pending' or 'completed')");
    }
    b.status(*status);
  }
  if (f.title_contains) b.title_contains(*f.title_contains);
  if (f.created_after_ns) b.created_after_ns(*f.created_after_ns);
  if (f.created_before_ns) b.created_before_ns(*f.created_before_ns);
  if (f.updated_after_ns) b.updated_after_ns(*f.updated_after_ns);
  if (f.updated_before_ns) b.updated_before_ns(*f.updated_before_ns);
  if (f.order_by) {
    const std::string word = lowered(*f.order_by);
    auto order = mirvan::parse_result_order(word);
    if (!order) {
      raise(PyExc_ValueError, "invalid order_by " + base::quoted_form(word) +
                                  " (expected one of id_asc|id_desc|created_asc|created_desc|updated_asc|updated_desc)");
    }
    b.order_by(*order);
  }
  if (f.limit) b.limit(*f.limit);
}

py::list list_tasks(const mirvan::TasksAdapter& a, const FilterArgs& f) {
  mirvan::TasksQuery q = a.query();
  apply_filter(q, f);
  return task_list(q.execute());
}

mirvan::TasksWatcher watcher_for(const mirvan::TasksAdapter& a, const FilterArgs& f) {
  mirvan::TasksWatcher w = a.watch();
  apply_filter(w, f);
  return w;
}

std::shared_ptr<TaskWatchInner> new_watch(mirvan::TasksStream stream) {
  return std::make_shared<TaskWatchInner>(state::ListSource<mirvan::TasksStream, TaskList>{std::move(stream)});
}

rt::Task<std::shared_ptr<TaskWatchInner>> start_watch(mirvan::TasksWatcher watcher) {
  co_return new_watch(watcher.stream());
}

struct SnapshotAndWatch {
  TaskList snapshot;
  std::shared_ptr<TaskWatchInner> inner;
};

rt::Task<SnapshotAndWatch> start_snapshot_and_watch(mirvan::TasksAdapter adapter, mirvan::TasksWatcher watcher) {
  auto [now, stream] = adapter.snapshot_and_watch(std::move(watcher));
  co_return SnapshotAndWatch{std::move(now), new_watch(std::move(stream))};
}

// ---- docstrings ----

#define ZAV_TASK_FILTER_SIG                                                                                  \
  "*, status=None, title_contains=None, created_after_ns=None, created_before_ns=None, updated_after_ns=None, " \
  "updated_before_ns=None, order_by=None, limit=None)"

constexpr const char* kAdapterDoc =
    "Typed tasks adapter handle.\n\n"
    "`AsyncTasksAdapter` is the async equivalent: it shares the same inner adapter and\n"
    "makes `wait_for_seq`, `wait_for_token`, `watch_tasks` and `snapshot_and_watch_tasks`\n"
    "awaitable.";
constexpr const char* kOpenDoc =
    "open(pelox, origin_hash, persistent=False)\n--\n\n"
    "Open the tasks adapter against a `Pelox` manager. With `persistent=True` the log\n"
    "file is written to disk under the manager's persistent directory and replayed from\n"
    "disk on reopen, which needs a manager built with `persistent_dir`.";
constexpr const char* kOpenSnapshotDoc =
    "open_from_snapshot(pelox, origin_hash, state_bytes, last_seq=None, persistent=False)\n--\n\n"
    "Open from a snapshot captured with `snapshot()`, skipping replay of the events up\n"
    "to and including `last_seq`.";
constexpr const char* kListDoc = "list_tasks($self, " ZAV_TASK_FILTER_SIG
                                 "\n--\n\nSnapshot query. All filter args are keyword-only.";
constexpr const char* kWaitSeqDoc =
    "wait_for_seq($self, seq)\n--\n\n"
    "Block until every event up through `seq` has been folded, with the interpreter\n"
    "lock released. Raises MirvanError if the fold task stopped first (close,\n"
    "Stop-policy halt, retention-evicted tail lag).";
constexpr const char* kWaitTokenDoc =
    "wait_for_token($self, token, deadline_ms=1000)\n--\n\n"
    "Block until the fold has applied through `token.seq` or `deadline_ms` elapses,\n"
    "with the interpreter lock released. Raises MirvanError on timeout, on a\n"
    "wrong-origin token or when the per-channel wait queue is saturated. With\n"
    "`deadline_ms == 0` it is a non-blocking poll: success when the watermark already\n"
    "covers `token.seq`, else it raises (timeout, wrong origin or fold stopped).";
constexpr const char* kWatchDoc =
    "watch_tasks($self, " ZAV_TASK_FILTER_SIG
    "\n--\n\n"
    "Live query: a TaskWatchIter whose every step is the whole current result.\n\n"
    "    for tasks in adapter.watch_tasks(status='pending'):\n"
    "        ...\n\n"
    "Stop early with `iter.close()`.";
constexpr const char* kSnapWatchDoc =
    "snapshot_and_watch_tasks($self, " ZAV_TASK_FILTER_SIG
    "\n--\n\n"
    "The atomic \"paint what's here now, then react to changes\" primitive; use it\n"
    "instead of `list_tasks` followed by `watch_tasks`, which race each other.\n\n"
    "    snap, it = adapter.snapshot_and_watch_tasks(status='pending')\n"
    "    render(snap)\n"
    "    for batch in it:\n"
    "        render(batch)";
constexpr const char* kAsyncAdapterDoc =
    "AsyncTasksAdapter(tasks)\n--\n\n"
    "Async sibling of `TasksAdapter`, constructed from a sync `TasksAdapter` whose\n"
    "underlying core adapter it shares.\n\nSync equivalent: :class:`TasksAdapter`.";
constexpr const char* kTaskWatchIterDoc =
    "Blocking iterator over a task watch: `__next__` blocks on the underlying stream\n"
    "and raises StopIteration when the iterator is closed or the stream ends.\n\n"
    "Async equivalent (same yield shape): :class:`AsyncTaskWatchIter`.";
constexpr const char* kAsyncTaskWatchIterDoc =
    "Async sibling of [`PyTaskWatchIter`]. PEP 525 async iterator\n"
    "(``async for batch in iter:``).\n\nSync equivalent: :class:`TaskWatchIter`.";

// Adds the keyword-only filter arguments after `f`'s own.
template <class C, class F>
void def_filtered(C& c, const char* name, F&& f, const char* doc) {
  c.def(name, std::forward<F>(f), py::kw_only(), py::arg("status") = py::none(),
        py::arg("title_contains") = py::none(), py::arg("created_after_ns") = py::none(),
        py::arg("created_before_ns") = py::none(), py::arg("updated_after_ns") = py::none(),
        py::arg("updated_before_ns") = py::none(), py::arg("order_by") = py::none(), py::arg("limit") = py::none(),
        doc);
}

#define ZAV_FILTER_PARAMS                                                                                  \
  py::handle status, py::handle title, py::handle ca, py::handle cb, py::handle ua, py::handle ub, \
      py::handle order, py::handle limit
#define ZAV_FILTER_ARGS filter_args(status, title, ca, cb, ua, ub, order, limit)

// The plain methods of both adapter classes.
template <class C, class Self>
void add_plain_methods(C& c) {
  c.def(
      "snapshot", [](const Self& s) { return snapshot_of(s.adapter); },
      "snapshot($self)\n--\n\nCapture a state snapshot as `(state_bytes, last_seq)`.");
  c.def(
      "create",
      [](const Self& s, py::handle id, py::handle title, py::handle now_ns) {
        const uint64_t i = to_u64(id, "id");
        std::string t(to_str(title, "title"));
        const uint64_t now = to_u64(now_ns, "now_ns");
        return command(s.adapter.create(i, std::move(t), now), "create failed: ");
      },
      py::arg("id"), py::arg("title"), py::arg("now_ns"),
      "create($self, id, title, now_ns)\n--\n\nCreate a new task; returns the Pelox sequence.");
  c.def(
      "rename",
      [](const Self& s, py::handle id, py::handle new_title, py::handle now_ns) {
        const uint64_t i = to_u64(id, "id");
        std::string t(to_str(new_title, "new_title"));
        const uint64_t now = to_u64(now_ns, "now_ns");
        return command(s.adapter.rename(i, std::move(t), now), "rename failed: ");
      },
      py::arg("id"), py::arg("new_title"), py::arg("now_ns"),
      "rename($self, id, new_title, now_ns)\n--\n\nRename an existing task; a no-op at fold time for an unknown id.");
  c.def(
      "complete",
      [](const Self& s, py::handle id, py::handle now_ns) {
        const uint64_t i = to_u64(id, "id");
        const uint64_t now = to_u64(now_ns, "now_ns");
        return command(s.adapter.complete(i, now), "complete failed: ");
      },
      py::arg("id"), py::arg("now_ns"), "complete($self, id, now_ns)\n--\n\nMark a task completed.");
  c.def(
      "delete",
      [](const Self& s, py::handle id) {
        const uint64_t i = to_u64(id, "id");
        return command(s.adapter.delete_(i), "delete failed: ");
      },
      py::arg("id"), "delete($self, id)\n--\n\nDelete a task.");
  c.def(
      "close", [](const Self& s) { s.adapter.close(); }, "close($self)\n--\n\nClose the adapter; idempotent.");
  c.def(
      "is_running", [](const Self& s) { return s.adapter.adapter().is_running(); },
      "is_running($self)\n--\n\nTrue if the fold task is currently running.");
  c.def(
      "count",
      [](const Self& s) {
        const auto& state = s.adapter.adapter().state();
        std::shared_lock lk(state->mu);
        return static_cast<uint32_t>(state->value.tasks.size());
      },
      "count($self)\n--\n\nTotal task count, ignoring filters.");
  def_filtered(
      c, "list_tasks", [](const Self& s, ZAV_FILTER_PARAMS) { return list_tasks(s.adapter, ZAV_FILTER_ARGS); },
      kListDoc);
}

}  // namespace

void add_task_classes(Registrar& r) {
  r.add_class<PyTasksAdapter>("TasksAdapter", [](auto& c) {
    c.doc() = kAdapterDoc;
    c.def_static("open", &open_tasks, py::arg("pelox"), py::arg("origin_hash"), py::arg("persistent") = false,
                 kOpenDoc);
    c.def_static("open_from_snapshot", &open_tasks_from_snapshot, py::arg("pelox"), py::arg("origin_hash"),
                 py::arg("state_bytes"), py::arg("last_seq") = py::none(), py::arg("persistent") = false,
                 kOpenSnapshotDoc);
    add_plain_methods<decltype(c), PyTasksAdapter>(c);
    state::add_blocking_waits<decltype(c), PyTasksAdapter>(c, kWaitSeqDoc, kWaitTokenDoc);
    def_filtered(
        c, "watch_tasks",
        [](const PyTasksAdapter& s, ZAV_FILTER_PARAMS) {
          mirvan::TasksWatcher w = watcher_for(s.adapter, ZAV_FILTER_ARGS);
          return PyTaskWatchIter{new_watch(w.stream()), s.runtime};
        },
        kWatchDoc);
    def_filtered(
        c, "snapshot_and_watch_tasks",
        [](const PyTasksAdapter& s, ZAV_FILTER_PARAMS) {
          mirvan::TasksWatcher w = watcher_for(s.adapter, ZAV_FILTER_ARGS);
          auto [now, stream] = s.adapter.snapshot_and_watch(std::move(w));
          return py::make_tuple(task_list(std::move(now)), PyTaskWatchIter{new_watch(std::move(stream)), s.runtime});
        },
        kSnapWatchDoc);
  });

  r.add_class<PyTask>("Task", [](auto& c) {
    c.doc() = "A materialized task record.";
    c.def_property_readonly("id", [](const PyTask& t) { return t.task.id; });
    c.def_property_readonly("title", [](const PyTask& t) { return t.task.title; });
    c.def_property_readonly("status", [](const PyTask& t) { return std::string(mirvan::to_string(t.task.status)); });
    c.def_property_readonly("created_ns", [](const PyTask& t) { return t.task.created_ns; });
    c.def_property_readonly("updated_ns", [](const PyTask& t) { return t.task.updated_ns; });
    c.def("__repr__", [](const PyTask& t) {
      return fmt::format("Task(id={}, title={}, status={}, created_ns={}, updated_ns={})", t.task.id,
                         base::quoted_form(t.task.title), base::quoted_form(mirvan::to_string(t.task.status)),
                         t.task.created_ns, t.task.updated_ns);
    });
  });

  state::add_blocking_watch_iter_class<TaskWatchInner>(r, "TaskWatchIter", kTaskWatchIterDoc, &task_list_object);

  r.add_class<PyAsyncTasksAdapter>("AsyncTasksAdapter", [](auto& c) {
    c.doc() = kAsyncAdapterDoc;
    c.def(py::init([](py::handle tasks) {
            return PyAsyncTasksAdapter{to_instance<PyTasksAdapter>(tasks, "TasksAdapter", "tasks").adapter};
          }),
          py::arg("tasks"));
    add_plain_methods<decltype(c), PyAsyncTasksAdapter>(c);
    state::add_async_waits<decltype(c), PyAsyncTasksAdapter>(
        c,
        "wait_for_seq($self, seq)\n--\n\n"
        "Await the fold task consuming up to `seq`. Returns an awaitable resolving to None on success.",
        "wait_for_token($self, token, deadline_ms=1000)\n--\n\n"
        "The read-your-writes wait; `deadline_ms == 0` is non-blocking.");
    def_filtered(
        c, "watch_tasks",
        [](const PyAsyncTasksAdapter& s, ZAV_FILTER_PARAMS) {
          mirvan::TasksWatcher w = watcher_for(s.adapter, ZAV_FILTER_ARGS);
          return awaitable(start_watch(std::move(w)), [](std::shared_ptr<TaskWatchInner> inner) -> py::object {
            return py::cast(PyAsyncTaskWatchIter{std::move(inner)});
          });
        },
        "watch_tasks($self, " ZAV_TASK_FILTER_SIG
        "\n--\n\nLive query. Returns an awaitable resolving to an `AsyncTaskWatchIter`.");
    def_filtered(
        c, "snapshot_and_watch_tasks",
        [](const PyAsyncTasksAdapter& s, ZAV_FILTER_PARAMS) {
          mirvan::TasksWatcher w = watcher_for(s.adapter, ZAV_FILTER_ARGS);
          return awaitable(start_snapshot_and_watch(s.adapter, std::move(w)), [](SnapshotAndWatch sw) -> py::object {
            return py::make_tuple(task_list(std::move(sw.snapshot)), PyAsyncTaskWatchIter{std::move(sw.inner)});
          });
        },
        "snapshot_and_watch_tasks($self, " ZAV_TASK_FILTER_SIG
        "\n--\n\nAtomic snapshot + watch. Returns an awaitable resolving to\n"
        "``(snapshot_list, AsyncTaskWatchIter)``.");
  });

  state::add_async_watch_iter_class<TaskWatchInner>(r, "AsyncTaskWatchIter", kAsyncTaskWatchIterDoc,
                                                    "close($self)\n--\n\n", "aclose($self)\n--\n\n",
                                                    &task_list_object);
}

void add_log_state_testing(py::module_& testing) {
  add_watch_testing(testing);
  add_log_file_testing(testing);
  testing.def(
      "live_fold_tasks", [] { return mirvan::live_fold_tasks(); },
      "live_fold_tasks()\n--\n\nFold tasks of state adapters alive in the process.");
}

}  // namespace zav::python

#undef ZAV_FILTER_ARGS
#undef ZAV_FILTER_PARAMS
#undef ZAV_TASK_FILTER_SIG
