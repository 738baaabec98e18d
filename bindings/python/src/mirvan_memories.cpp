// The memory store classes: MemoriesAdapter (blocking), its asyncio sibling
// AsyncMemoriesAdapter, the Memory record and the memory watch iterators.
//
// As with tasks, both adapter classes share one core adapter whose copies,
// pending waits and live watches count as its users. Queries copy the
// kept record references under the fold's read lock and build the Python
// objects after it, so a finalizer that calls back into the adapter while
// a writer waits cannot deadlock.
#include "mirvan_memories.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text_quote.h"
#include "convert.h"
#include "mirvan/memories/adapter.h"
#include "mirvan_common.h"
#include "pelox.h"
#include "pelox/manager.h"
#include "watch_inner.h"

namespace zav::python {

namespace memories_binding {
namespace {

using mirvan::MemoryList;
using state::raise_mirvan;

struct PyMemoriesAdapter {
  mirvan::MemoriesAdapter adapter;
  std::shared_ptr<GuardedRuntime> runtime;
};

struct PyAsyncMemoriesAdapter {
  mirvan::MemoriesAdapter adapter;
};

// The record is immutable and shared with the state: holding it is a
// private copy as far as Python can see.
struct PyMemory {
  mirvan::MemoryRef memory;
};

using MemoryWatchInner = WatchIterInner<state::ListSource<mirvan::MemoriesStream, MemoryList>, MemoryList>;
using PyMemoryWatchIter = state::BlockingWatchIter<MemoryWatchInner>;
using PyAsyncMemoryWatchIter = state::AsyncWatchIter<MemoryWatchInner>;

py::list memory_list(MemoryList&& memories) {
  py::list out(memories.size());
  for (size_t i = 0; i < memories.size(); ++i) out[i] = py::cast(PyMemory{std::move(memories[i])});
  return out;
}

py::object memory_list_object(MemoryList&& memories) { return memory_list(std::move(memories)); }

std::string str_item(py::handle value, const char* argument) { return std::string(to_str(value, argument)); }

std::vector<std::string> str_list(py::handle value, const char* argument) {
  return state::sequence_arg(value, argument, &str_item);
}

std::optional<std::vector<std::string>> opt_str_list(py::handle value, const char* argument) {
  if (value.is_none()) return std::nullopt;
  return str_list(value, argument);
}

PyMemoriesAdapter open_memories(py::handle pelox, py::handle origin_hash, py::handle persistent) {
  return state::open_adapter<PyMemoriesAdapter, mirvan::MemoriesAdapter>(pelox, origin_hash, persistent, "MemoriesAdapter open failed: ");
}

PyMemoriesAdapter open_memories_from_snapshot(py::handle pelox, py::handle origin_hash, py::handle state_bytes,
                                              py::handle last_seq, py::handle persistent) {
  return state::open_adapter_from_snapshot<PyMemoriesAdapter, mirvan::MemoriesAdapter>(pelox, origin_hash, state_bytes, last_seq, persistent,
                                                             "MemoriesAdapter open_from_snapshot failed: ");
}

// ---- filters ----

// The twelve keywords, converted in signature order before anything else.
struct FilterArgs {
  std::optional<std::string> source, content_contains, tag, order_by;
  std::optional<std::vector<std::string>> any_tag, all_tags;
  std::optional<bool> pinned;
  std::optional<uint64_t> created_after_ns, created_before_ns, updated_after_ns, updated_before_ns;
  std::optional<uint32_t> limit;
};

FilterArgs filter_args(py::handle source, py::handle content_contains, py::handle tag, py::handle any_tag,
                       py::handle all_tags, py::handle pinned, py::handle created_after_ns,
                       py::handle created_before_ns, py::handle updated_after_ns, py::handle updated_before_ns,
                       py::handle order_by, py::handle limit) {
  FilterArgs f;
  f.source = to_optional_str(source, "source");
  f.content_contains = to_optional_str(content_contains, "content_contains");
  f.tag = to_optional_str(tag, "tag");
  f.any_tag = opt_str_list(any_tag, "any_tag");
  f.all_tags = opt_str_list(all_tags, "all_tags");
  if (!pinned.is_none()) f.pinned = to_strict_bool(pinned, "pinned");
  f.created_after_ns = opt_u64(created_after_ns, "created_after_ns");
  f.created_before_ns = opt_u64(created_before_ns, "created_before_ns");
  f.updated_after_ns = opt_u64(updated_after_ns, "updated_after_ns");
  f.updated_before_ns = opt_u64(updated_before_ns, "updated_before_ns");
  f.order_by = to_optional_str(order_by, "order_by");
  if (!limit.is_none()) f.limit = to_int<uint32_t>(limit, "limit");
  return f;
}

template <class Builder>
void apply_filter(Builder& b, const FilterArgs& f) {
  if (f.source) b.source(*f.source);
  if (f.content_contains) b.content_contains(*f.content_contains);
  if (f.tag) b.tag(*f.tag);
  if (f.any_tag) b.any_tag(*f.any_tag);
  if (f.all_tags) b.all_tags(*f.all_tags);
  if (f.pinned) b.pinned(*f.pinned);
  if (f.created_after_ns) b.created_after_ns(*f.created_after_ns);
  if (f.created_before_ns) b.created_before_ns(*f.created_before_ns);
  if (f.updated_after_ns) b.updated_after_ns(*f.updated_after_ns);
  if (f.updated_before_ns) b.updated_before_ns(*f.updated_before_ns);
  if (f.order_by) {
    const std::string word = mirvan::AsciiInsensitiveNeedle::from(*f.order_by).lowered();
    auto order = mirvan::parse_result_order(word);
    if (!order) raise(PyExc_ValueError, "invalid order_by " + base::quoted_form(word));
    b.order_by(*order);
  }
  if (f.limit) b.limit(*f.limit);
}

py::list list_memories(const mirvan::MemoriesAdapter& a, const FilterArgs& f) {
  mirvan::MemoriesQuery q = a.query();
  apply_filter(q, f);
  return memory_list(q.execute());  // references taken under the lock, objects built after
}

// Watches sort by id when no order is given, in every batch and snapshot.
mirvan::MemoriesWatcher watcher_for(const mirvan::MemoriesAdapter& a, const FilterArgs& f) {
  mirvan::MemoriesWatcher w = a.watch();
  apply_filter(w, f);
  if (!f.order_by) w.order_by(mirvan::ResultOrder::IdAsc);
  return w;
}

std::shared_ptr<MemoryWatchInner> new_watch(mirvan::MemoriesStream stream) {
  return std::make_shared<MemoryWatchInner>(state::ListSource<mirvan::MemoriesStream, MemoryList>{std::move(stream)});
}

rt::Task<std::shared_ptr<MemoryWatchInner>> start_watch(mirvan::MemoriesWatcher watcher) {
  co_return new_watch(watcher.stream());
}

struct SnapshotAndWatch {
  MemoryList snapshot;
  std::shared_ptr<MemoryWatchInner> inner;
};

rt::Task<SnapshotAndWatch> start_snapshot_and_watch(mirvan::MemoriesAdapter adapter,
                                                    mirvan::MemoriesWatcher watcher) {
  auto [now, stream] = adapter.snapshot_and_watch(std::move(watcher));
  co_return SnapshotAndWatch{std::move(now), new_watch(std::move(stream))};
}

std::string memory_repr(const mirvan::Memory& m) {
  std::string tags = "[";
  for (size_t i = 0; i < m.tags.size(); ++i) {
    if (i) tags += ", ";
    tags += base::quoted_form(m.tags[i]);
  }
  tags += "]";
  return fmt::format("Memory(id={}, content={}, tags={}, source={}, pinned={}, created_ns={}, updated_ns={})", m.id,
                     base::quoted_form(m.content), tags, base::quoted_form(m.source), m.pinned ? "true" : "false",
                     m.created_ns, m.updated_ns);
}

// ---- docstrings ----

#define ZAV_MEMORY_FILTER_SIG                                                                                   \
  "*, source=None, content_contains=None, tag=None, any_tag=None, all_tags=None, pinned=None, "                 \
  "created_after_ns=None, created_before_ns=None, updated_after_ns=None, updated_before_ns=None, order_by=None, " \
  "limit=None)"

constexpr const char* kAdapterDoc =
    "Typed memories adapter handle.\n\n"
    "Async equivalent: :class:`AsyncMemoriesAdapter` — same inner\n"
    "adapter; awaitable `wait_for_seq` / `wait_for_token` /\n"
    "`watch_memories` / `snapshot_and_watch_memories`.";
constexpr const char* kAsyncAdapterDoc =
    "AsyncMemoriesAdapter(memories)\n--\n\n"
    "Async sibling of [`PyMemoriesAdapter`]. Construct from a sync\n"
    "[`PyMemoriesAdapter`]; the underlying `MemoriesAdapter` is\n"
    "shared.\n\nSync equivalent: :class:`MemoriesAdapter`.";
constexpr const char* kWatchIterDoc =
    "Sync Python iterator over a live memory filter.\n\n"
    "Async equivalent: :class:`AsyncMemoryWatchIter` — PEP 525 async\n"
    "iterator with the same yield shape.";
constexpr const char* kAsyncWatchIterDoc =
    "Async sibling of [`PyMemoryWatchIter`]. PEP 525 async iterator\n"
    "(``async for batch in iter:``). Each yield is a batch of\n"
    "`Memory` objects matching the watch's filters.\n\n"
    "Sync equivalent: :class:`MemoryWatchIter`.";

// Adds the twelve keyword-only filter arguments after `f`'s own.
template <class C, class F>
void def_filtered(C& c, const char* name, F&& f, const char* doc) {
  c.def(name, std::forward<F>(f), py::kw_only(), py::arg("source") = py::none(),
        py::arg("content_contains") = py::none(), py::arg("tag") = py::none(), py::arg("any_tag") = py::none(),
        py::arg("all_tags") = py::none(), py::arg("pinned") = py::none(), py::arg("created_after_ns") = py::none(),
        py::arg("created_before_ns") = py::none(), py::arg("updated_after_ns") = py::none(),
        py::arg("updated_before_ns") = py::none(), py::arg("order_by") = py::none(), py::arg("limit") = py::none(),
        doc);
}

#define ZAV_MEMORY_FILTER_PARAMS                                                                           \
  py::handle source, py::handle content, py::handle tag, py::handle any_tag, py::handle all_tags,       \
      py::handle pinned, py::handle ca, py::handle cb, py::handle ua, py::handle ub, py::handle order, \
      py::handle limit
#define ZAV_MEMORY_FILTER_ARGS \
  filter_args(source, content, tag, any_tag, all_tags, pinned, ca, cb, ua, ub, order, limit)

// The methods both adapter classes run on the calling thread.
template <class C, class Self>
void add_plain_methods(C& c, const char* snapshot_doc, const char* list_doc) {
  c.def(
      "snapshot", [](const Self& s) { return state::snapshot_tuple(s.adapter.snapshot()); }, snapshot_doc);
  c.def(
      "store",
      [](const Self& s, py::handle id, py::handle content, py::handle tags, py::handle source, py::handle now_ns) {
        const uint64_t i = to_u64(id, "id");
        std::string text(to_str(content, "content"));
        std::vector<std::string> t = str_list(tags, "tags");
        std::string src(to_str(source, "source"));
        const uint64_t now = to_u64(now_ns, "now_ns");
        return state::command(s.adapter.store(i, std::move(text), std::move(t), std::move(src), now),
                              "store failed: ");
      },
      py::arg("id"), py::arg("content"), py::arg("tags"), py::arg("source"), py::arg("now_ns"),
      "store($self, id, content, tags, source, now_ns)\n--\n\n");
  c.def(
      "retag",
      [](const Self& s, py::handle id, py::handle tags, py::handle now_ns) {
        const uint64_t i = to_u64(id, "id");
        std::vector<std::string> t = str_list(tags, "tags");
        const uint64_t now = to_u64(now_ns, "now_ns");
        return state::command(s.adapter.retag(i, std::move(t), now), "retag failed: ");
      },
      py::arg("id"), py::arg("tags"), py::arg("now_ns"), "retag($self, id, tags, now_ns)\n--\n\n");
  using Toggle = base::Result<uint64_t, mirvan::MirvanAdapterError> (mirvan::MemoriesAdapter::*)(uint64_t, uint64_t)
      const;
  struct PinCommand {
    const char* name;
    Toggle op;
    const char* prefix;
    const char* doc;
  };
  for (const PinCommand& pc : {PinCommand{"pin", &mirvan::MemoriesAdapter::pin, "pin failed: ",
                                          "pin($self, id, now_ns)\n--\n\n"},
                               PinCommand{"unpin", &mirvan::MemoriesAdapter::unpin, "unpin failed: ",
                                          "unpin($self, id, now_ns)\n--\n\n"}}) {
    c.def(
        pc.name,
        [op = pc.op, prefix = pc.prefix](const Self& s, py::handle id, py::handle now_ns) {
          const uint64_t i = to_u64(id, "id");
          const uint64_t now = to_u64(now_ns, "now_ns");
          return state::command((s.adapter.*op)(i, now), prefix);
        },
        py::arg("id"), py::arg("now_ns"), pc.doc);
  }
  c.def(
      "delete",
      [](const Self& s, py::handle id) {
        const uint64_t i = to_u64(id, "id");
        return state::command(s.adapter.delete_(i), "delete failed: ");
      },
      py::arg("id"), "delete($self, id)\n--\n\n");
  c.def(
      "close", [](const Self& s) { s.adapter.close(); }, "close($self)\n--\n\n");
  c.def(
      "is_running", [](const Self& s) { return s.adapter.adapter().is_running(); }, "is_running($self)\n--\n\n");
  c.def(
      "count", [](const Self& s) { return static_cast<uint32_t>(s.adapter.count()); }, "count($self)\n--\n\n");
  def_filtered(
      c, "list_memories",
      [](const Self& s, ZAV_MEMORY_FILTER_PARAMS) { return list_memories(s.adapter, ZAV_MEMORY_FILTER_ARGS); },
      list_doc);
}

}  // namespace
}  // namespace memories_binding

void add_memory_classes(Registrar& r) {
  using namespace memories_binding;
  r.add_class<PyMemoriesAdapter>("MemoriesAdapter", [](auto& c) {
    c.doc() = kAdapterDoc;
    c.def_static("open", &open_memories, py::arg("pelox"), py::arg("origin_hash"), py::arg("persistent") = false,
                 "open(pelox, origin_hash, persistent=False)\n--\n\n"
                 "Open the memories adapter against a Pelox manager. See\n"
                 "`TasksAdapter.open` for `persistent` semantics.");
    c.def_static("open_from_snapshot", &open_memories_from_snapshot, py::arg("pelox"), py::arg("origin_hash"),
                 py::arg("state_bytes"), py::arg("last_seq") = py::none(), py::arg("persistent") = false,
                 "open_from_snapshot(pelox, origin_hash, state_bytes, last_seq=None, persistent=False)\n--\n\n"
                 "Open from a snapshot captured via `snapshot()`.");
    add_plain_methods<decltype(c), PyMemoriesAdapter>(
        c, "snapshot($self)\n--\n\nCapture a state snapshot for restore via `open_from_snapshot`.",
        "list_memories($self, " ZAV_MEMORY_FILTER_SIG "\n--\n\n");
    state::add_blocking_waits<decltype(c), PyMemoriesAdapter>(c, "wait_for_seq($self, seq)\n--\n\n",
                                                              "wait_for_token($self, token, deadline_ms=1000)\n--\n\n");
    def_filtered(
        c, "watch_memories",
        [](const PyMemoriesAdapter& s, ZAV_MEMORY_FILTER_PARAMS) {
          mirvan::MemoriesWatcher w = watcher_for(s.adapter, ZAV_MEMORY_FILTER_ARGS);
          return PyMemoryWatchIter{state::block_on(s.runtime, start_watch(std::move(w))), s.runtime};
        },
        "watch_memories($self, " ZAV_MEMORY_FILTER_SIG "\n--\n\n");
    def_filtered(
        c, "snapshot_and_watch_memories",
        [](const PyMemoriesAdapter& s, ZAV_MEMORY_FILTER_PARAMS) {
          mirvan::MemoriesWatcher w = watcher_for(s.adapter, ZAV_MEMORY_FILTER_ARGS);
          SnapshotAndWatch sw = state::block_on(s.runtime, start_snapshot_and_watch(s.adapter, std::move(w)));
          return py::make_tuple(memory_list(std::move(sw.snapshot)), PyMemoryWatchIter{std::move(sw.inner), s.runtime});
        },
        "snapshot_and_watch_memories($self, " ZAV_MEMORY_FILTER_SIG
        "\n--\n\nAtomic snapshot + watch. Mirrors\n`TasksAdapter.snapshot_and_watch_tasks`.");
  });

  r.add_class<PyMemory>("Memory", [](auto& c) {
    c.doc() = "A materialized memory record.";
    c.def_property_readonly("id", [](const PyMemory& m) { return m.memory->id; });
    c.def_property_readonly("content", [](const PyMemory& m) { return m.memory->content; });
    c.def_property_readonly("tags", [](const PyMemory& m) {
      py::list out(m.memory->tags.size());
      for (size_t i = 0; i < m.memory->tags.size(); ++i) out[i] = py::str(m.memory->tags[i]);
      return out;
    });
    c.def_property_readonly("source", [](const PyMemory& m) { return m.memory->source; });
    c.def_property_readonly("created_ns", [](const PyMemory& m) { return m.memory->created_ns; });
    c.def_property_readonly("updated_ns", [](const PyMemory& m) { return m.memory->updated_ns; });
    c.def_property_readonly("pinned", [](const PyMemory& m) { return m.memory->pinned; });
    c.def("__repr__", [](const PyMemory& m) { return memory_repr(*m.memory); });
  });

  state::add_blocking_watch_iter_class<MemoryWatchInner>(r, "MemoryWatchIter", kWatchIterDoc,
                                                         &memory_list_object);

  r.add_class<PyAsyncMemoriesAdapter>("AsyncMemoriesAdapter", [](auto& c) {
    c.doc() = kAsyncAdapterDoc;
    c.def(py::init([](py::handle memories) {
            return PyAsyncMemoriesAdapter{
                to_instance<PyMemoriesAdapter>(memories, "MemoriesAdapter", "memories").adapter};
          }),
          py::arg("memories"));
    add_plain_methods<decltype(c), PyAsyncMemoriesAdapter>(
        c,
        "snapshot($self)\n--\n\nCapture a state snapshot for restore via\n"
        "`MemoriesAdapter.open_from_snapshot`. Sync — captures from\nthe in-memory state, no awaiting.",
        "list_memories($self, " ZAV_MEMORY_FILTER_SIG
        "\n--\n\nIn-memory query over the fold's current state. Sync — no\nawaiting needed.");
    state::add_async_waits<decltype(c), PyAsyncMemoriesAdapter>(
        c,
        "wait_for_seq($self, seq)\n--\n\nAwait the fold task to consume up to `seq`. Returns an\n"
        "awaitable resolving to ``None`` on success.",
        "wait_for_token($self, token, deadline_ms=1000)\n--\n\nRead-your-writes wait. `deadline_ms == 0` is a "
        "non-blocking\npoll (raises immediately if the token isn't ready).");
    def_filtered(
        c, "watch_memories",
        [](const PyAsyncMemoriesAdapter& s, ZAV_MEMORY_FILTER_PARAMS) {
          mirvan::MemoriesWatcher w = watcher_for(s.adapter, ZAV_MEMORY_FILTER_ARGS);
          return awaitable(start_watch(std::move(w)), [](std::shared_ptr<MemoryWatchInner> inner) -> py::object {
            return py::cast(PyAsyncMemoryWatchIter{std::move(inner)});
          });
        },
        "watch_memories($self, " ZAV_MEMORY_FILTER_SIG
        "\n--\n\nReturns an awaitable resolving to an `AsyncMemoryWatchIter`\nover the live fold stream. Use "
        "``async for`` on the\nreturned iterator.");
    def_filtered(
        c, "snapshot_and_watch_memories",
        [](const PyAsyncMemoriesAdapter& s, ZAV_MEMORY_FILTER_PARAMS) {
          mirvan::MemoriesWatcher w = watcher_for(s.adapter, ZAV_MEMORY_FILTER_ARGS);
          return awaitable(start_snapshot_and_watch(s.adapter, std::move(w)), [](SnapshotAndWatch sw) -> py::object {
            return py::make_tuple(memory_list(std::move(sw.snapshot)), PyAsyncMemoryWatchIter{std::move(sw.inner)});
          });
        },
        "snapshot_and_watch_memories($self, " ZAV_MEMORY_FILTER_SIG
        "\n--\n\nAtomic snapshot + watch. Returns an awaitable resolving to\n"
        "``(snapshot_list, AsyncMemoryWatchIter)``.");
  });

  state::add_async_watch_iter_class<MemoryWatchInner>(
      r, "AsyncMemoryWatchIter", kAsyncWatchIterDoc,
      "close($self)\n--\n\nStop the iterator. Idempotent. Subsequent `__anext__` calls\n"
      "raise `StopAsyncIteration`.",
      "aclose($self)\n--\n\nAsync alias for :meth:`close` so users can write\n``await iter.aclose()``.",
      &memory_list_object);
}

}  // namespace zav::python

#undef ZAV_MEMORY_FILTER_ARGS
#undef ZAV_MEMORY_FILTER_PARAMS
#undef ZAV_MEMORY_FILTER_SIG
