// Tools of the blocking mesh class and the asynchronous watch iterator.
//
// The iterator shares one state between its Python object and the
// awaitables it hands out: the node's change stream behind a FIFO async
// lock (so concurrent `__anext__` awaitables take changes one at a time, in
// the order they got the lock), a close notification and a closed flag.
// Nothing in that state is a Python object, so it may be released on any
// thread. `close` never waits for the lock: it sets the flag and wakes the
// waiting `__anext__`, which lets go of the stream; the node's watcher
// notices that at its next wake-up and ends.
#include "zura_tools.h"

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "bridge.h"
#include "bus/blocking.h"
#include "convert.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/semaphore.h"
#include "zura/capability/capability_set.h"
#include "zura/fold/capability_aggregation.h"
#include "zura/node/announcements.h"
#include "zura/node/tool_listing.h"
#include "zura/node/tool_watch.h"
#include "zura/node/zura_node.h"
#include "zura_caps.h"
#include "zura_streams.h"

namespace zav::python {

using zura::ToolListChange;

namespace {

struct TaskWatchIterInner {
  explicit TaskWatchIterInner(zura::ToolListWatch watch) : stream(std::move(watch)) {}

  void close() noexcept {
    closed.store(true, std::memory_order_release);
    closing.notify_waiters();
  }
  [[nodiscard]] bool is_closed() const noexcept { return closed.load(std::memory_order_acquire); }

  rt::AsyncMutex slot;
  std::optional<zura::ToolListWatch> stream;  // under `slot`; empty once released
  rt::Notify closing;
  std::atomic<bool> closed{false};
};

struct PyAsyncToolWatchIter {
  std::shared_ptr<TaskWatchIterInner> inner;
};

// What one `__anext__` gives: a change text, or the end of iteration.
struct NextChange {
  std::optional<std::string> json;
};

// Finishes the iterator unless the step it guards completed: an awaitable
// cancelled while it waits (asyncio.wait_for timing out) ends the watch, so
// a later `__anext__` cannot find the iterator in a state nobody observed.
class CloseUnlessCompleted {
 public:
  explicit CloseUnlessCompleted(TaskWatchIterInner& inner) : inner_(inner) {}
  CloseUnlessCompleted(const CloseUnlessCompleted&) = delete;
  CloseUnlessCompleted& operator=(const CloseUnlessCompleted&) = delete;
  ~CloseUnlessCompleted() {
    if (!completed_) inner_.close();
  }
  void completed() noexcept { completed_ = true; }

 private:
  TaskWatchIterInner& inner_;
  bool completed_ = false;
};

rt::Task<NextChange> next_change(std::shared_ptr<TaskWatchIterInner> inner) {
  // Declared first so that it unlocks last: the iterator is already closed
  // when the next `__anext__` gets the lock after a cancelled one.
  std::optional<rt::MutexGuard> lock;
  CloseUnlessCompleted guard(*inner);
  if (inner->is_closed()) {
    guard.completed();
    co_return NextChange{};
  }
  lock.emplace(co_await inner->slot.lock());
  if (!inner->stream) {
    guard.completed();
    co_return NextChange{};
  }
  // Registered before the second look at the flag, so a close in between
  // still wakes this wait.
  rt::Notified woken = inner->closing.prepare();
  if (inner->is_closed()) {
    inner->stream.reset();
    guard.completed();
    co_return NextChange{};
  }
  auto got = co_await rt::until_notified(std::move(woken), inner->stream->next());
  guard.completed();
  if (!got || !*got) {  // closed, or the watcher ended and its queue is drained
    inner->stream.reset();
    co_return NextChange{};
  }
  lock->unlock();
  co_return NextChange{tool_change_json(**got)};
}

py::object deliver_next(NextChange next) {
  if (!next.json) {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    throw py::error_already_set();
  }
  return py::str(*next.json);
}

rt::Task<bool> nothing_more() { co_return true; }

// A keyword left out or None, or 0: no periodic re-check.
std::optional<base::Duration> watch_interval(py::handle interval_ms) {
  if (interval_ms.is_none()) return std::nullopt;
  uint64_t ms = to_u64(interval_ms, "interval_ms");
  if (ms == 0) return std::nullopt;
  return base::Duration::from_millis(ms);
}

constexpr const char* kListToolsDoc =
    "list_tools($self)\n"
    "--\n"
    "\n"
    "Every tool published on the mesh, as this node's capability fold knows it.\n"
    "\n"
    "Walks the local capability fold for every published tool in one\n"
    "in-memory pass, without network traffic. One row per (tool_id,\n"
    "version), sorted by tool_id and then version (bytewise), with\n"
    "`node_count` filled in by the aggregating walk: the number of distinct\n"
    "nodes publishing that tool and version. The schemas come back as\n"
    "JSON-encoded strings under \"input_schema\" and \"output_schema\"; decode\n"
    "them once more to read them.\n"
    "\n"
    "Returns:\n"
    "    A JSON-encoded list of tool descriptors, as a Python string.";

constexpr const char* kWatchToolsDoc =
    "watch_tools($self, interval_ms=None)\n"
    "--\n"
    "\n"
    "Watch the tools published on the mesh for changes.\n"
    "\n"
    "An event-driven watch over the fold's tool view: it yields one\n"
    "JSON-encoded change per tool added, removed or changing its count of\n"
    "publishing nodes, delivered when the fold changes rather than on a\n"
    "timer. The tools present when the watch starts are not reported.\n"
    "\n"
    "`interval_ms` is a ceiling on the delay of a re-check, not a polling\n"
    "period: None or 0 means purely event-driven (no periodic work while the\n"
    "fold is idle); a positive value adds a re-check at least every\n"
    "`interval_ms` milliseconds.\n"
    "\n"
    "Returns:\n"
    "    An AsyncToolWatchIter: `async for change in mesh.watch_tools(): ...`";

constexpr const char* kIterDoc =
    "Asynchronous iterator over a live `watch_tools` stream.\n"
    "\n"
    "Use as `async for change in iter:`; each item is a JSON-encoded tool\n"
    "change: {\"descriptor\": {...}, \"type\": \"added\" | \"removed\" |\n"
    "\"node_count_changed\"}, the last with \"prev_node_count\" as well.\n"
    "Iteration ends after `close()`, after `aclose()`, and once an awaited\n"
    "`__anext__` is cancelled (for example by `asyncio.wait_for` timing out).";

constexpr const char* kCloseDoc =
    "close($self)\n"
    "--\n"
    "\n"
    "Stop the iterator. Idempotent; afterwards `__anext__` calls raise\n"
    "StopAsyncIteration, including one that is waiting now.";

constexpr const char* kAcloseDoc =
    "aclose($self)\n"
    "--\n"
    "\n"
    "Asynchronous alias of `close()`, so that `await iter.aclose()` works.\n"
    "The iterator is closed at once; the awaitable resolves to None.";

zura::ToolDescriptor tool_from_py(py::handle d) {
  if (!PyDict_Check(d.ptr())) raise_not_instance(d, "dict", "tools");
  zura::ToolDescriptor t;
  t.tool_id = get_opt_str(d, "tool_id").value_or("");
  t.name = get_opt_str(d, "name").value_or(t.tool_id);
  t.version = get_opt_str(d, "version").value_or("1.0.0");
  t.description = get_opt_str(d, "description");
  t.input_schema = get_opt_str(d, "input_schema");
  t.output_schema = get_opt_str(d, "output_schema");
  t.requires_ = get_opt_str_list(d, "requires");
  t.estimated_time_ms = get_opt_u32(d, "estimated_time_ms").value_or(0);
  t.stateless = get_opt_bool(d, "stateless").value_or(true);
  t.streaming = get_opt_bool(d, "streaming").value_or(false);
  t.tags = get_opt_str_list(d, "tags");
  t.pricing_terms = get_opt_str(d, "pricing_terms");
  return t;
}

}  // namespace

std::string tool_change_json(const ToolListChange& change) {
  base::json::Object o;
  o.insert_or_assign("descriptor", change.descriptor.to_value());
  const char* type = "added";
  switch (change.kind) {
    case ToolListChange::Kind::Added:
      break;
    case ToolListChange::Kind::Removed:
      type = "removed";
      break;
    case ToolListChange::Kind::NodeCountChanged:
      type = "node_count_changed";
      o.insert_or_assign("prev_node_count", change.prev_node_count);
      break;
  }
  o.insert_or_assign("type", type);
  std::string out;
  out.reserve(128);
  base::json::write(base::json::Value(std::move(o)), out);
  return out;
}

void add_tool_methods(py::class_<PyZavZura>& c) {
  c.def(
      "list_tools",
      [](const PyZavZura& self) {
        auto guard = self.borrow();
        auto rows = self.node()->list_tools(nullptr);
        if (!rows) throw std::runtime_error(rows.error().to_string());  // only a matcher is refused
        return zura::tools_to_json(*rows);
      },
      kListToolsDoc);
  c.def(
      "watch_tools",
      [](const PyZavZura& self, py::handle interval_ms) {
        auto guard = self.borrow();
        std::optional<base::Duration> interval = watch_interval(interval_ms);
        auto watch = zura::ZuraNode::watch_tools(self.node(), std::nullopt, interval);
        if (!watch) throw std::runtime_error(watch.error().to_string());  // only a matcher is refused
        return PyAsyncToolWatchIter{std::make_shared<TaskWatchIterInner>(std::move(*watch))};
      },
      py::arg("interval_ms") = py::none(), kWatchToolsDoc);
}

void add_async_tool_watch_iter_class(Registrar& r) {
  r.add_class<PyAsyncToolWatchIter>("AsyncToolWatchIter", [](auto& c) {
    c.attr("__doc__") = kIterDoc;
    c.def(
        "__aiter__", [](py::object self) { return self; }, "__aiter__($self)\n--\n\n");
    c.def(
        "__anext__",
        [](const PyAsyncToolWatchIter& self) { return awaitable(next_change(self.inner), deliver_next); },
        "__anext__($self)\n--\n\n");
    c.def(
        "close", [](const PyAsyncToolWatchIter& self) { self.inner->close(); }, kCloseDoc);
    c.def(
        "aclose",
        [](const PyAsyncToolWatchIter& self) {
          self.inner->close();
          return awaitable(nothing_more(), [](bool) -> py::object { return py::none(); });
        },
        kAcloseDoc);
  });
}

void add_tool_testing(py::module_& testing) {
  testing.def(
      "announce_tools",
      [](py::handle mesh, py::handle caps, py::handle tools) {
        const PyZavZura& self = to_instance<PyZavZura>(mesh, "ZavZura", "mesh");
        auto guard = self.borrow();
        std::optional<zura::CapabilitySet> set;
        if (!caps.is_none()) set = capability_set_from_py(caps);
        std::optional<std::vector<zura::ToolDescriptor>> descriptors;
        if (!tools.is_none()) {
          if (!PyList_Check(tools.ptr())) raise_not_instance(tools, "list", "tools");
          descriptors.emplace();
          for (py::handle t : tools) descriptors->push_back(tool_from_py(t));
        }
        std::shared_ptr<zura::ZuraNode> node = self.node();
        std::shared_ptr<rt::Runtime> runtime = self.runtime();
        if (descriptors) {
          auto& registry = *node->announcements->tool_metadata;
          for (const auto& old : *registry.snapshot()) (void)registry.remove(old.tool_id + '\n' + old.version);
          for (auto& t : *descriptors) {
            std::string key = t.tool_id + '\n' + t.version;
            registry.insert(std::move(key), std::move(t));
          }
        }
        // Forced past the minimum announce interval, which would otherwise
        // hold a second announcement within 10 s back.
        auto r = run_unlocked(runtime, node->announce_loop(base::Duration::from_secs(300), std::move(set), true, true));
        if (!r) throw std::runtime_error("announce: " + bus::detail::blocking_error(r.error()).to_string());
        if (!*r) throw std::runtime_error("announce: " + r->error().to_string());
      },
      py::arg("mesh"), py::arg("caps") = py::none(), py::arg("tools") = py::none(),
      "announce_tools(mesh, caps=None, tools=None)\n--\n\n"
      "Announces `mesh`'s capabilities (a capability dict; None keeps the\n"
      "last ones) with `tools` (tool dicts; None keeps the node's tools) as\n"
      "its own published tools, at once, to every peer.");
}

}  // namespace zav::python
