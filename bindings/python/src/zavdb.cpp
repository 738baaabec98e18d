// ZavDb: a tasks adapter and a memories adapter of one origin on a manager
// of their own, opened exactly as their classes open them, and the bundle
// that snapshots both.
//
// The slots hold the adapter objects themselves, so each slot is one more
// user of its core adapter: the folds end once the bundle and every other
// handle are gone, or at `close()`.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert.h"
#include "mirvan/zavdb/snapshot.h"
#include "mirvan_memories.h"
#include "pelox.h"

namespace zav::python {

namespace zavdb_binding {
namespace {

struct PyZavDb {
  py::object tasks = py::none();
  py::object memories = py::none();
};

// The classes a bundle opens, registered before it; process-lived.
struct ModelClasses {
  py::handle pelox, tasks, memories;
};

struct OpenArgs {
  uint64_t origin_hash = 0;
  py::object persistent_dir;
  bool persistent = false;
  bool with_tasks = false;
  bool with_memories = false;
};

OpenArgs open_args(py::handle origin_hash, py::handle persistent_dir, py::handle persistent, py::handle with_tasks,
                   py::handle with_memories) {
  OpenArgs a;
  a.origin_hash = to_u64(origin_hash, "origin_hash");
  const std::optional<std::string> dir = to_optional_str(persistent_dir, "persistent_dir");
  a.persistent_dir = dir ? py::object(py::str(*dir)) : py::object(py::none());
  a.persistent = to_strict_bool(persistent, "persistent");
  a.with_tasks = to_strict_bool(with_tasks, "with_tasks");
  a.with_memories = to_strict_bool(with_memories, "with_memories");
  return a;
}

void close_slot(const py::object& slot) {
  if (!slot.is_none()) slot.attr("close")();
}

// Opens one model from its entry, or from its log when there is none.
py::object open_model(py::handle cls, const py::object& manager, const OpenArgs& a,
                      const std::optional<mirvan::ModelSnapshot>& entry) {
  if (!entry) return cls.attr("open")(manager, a.origin_hash, a.persistent);
  py::bytes state(reinterpret_cast<const char*>(entry->state_bytes.data()), entry->state_bytes.size());
  py::object last = entry->last_seq ? py::object(py::int_(*entry->last_seq)) : py::object(py::none());
  return cls.attr("open_from_snapshot")(manager, a.origin_hash, state, last, a.persistent);
}

// Tasks first; when memories then fail, the tasks adapter is closed, not
// only dropped, so its fold does not outlive the failed call.
PyZavDb open_models(const ModelClasses& classes, const OpenArgs& a, const mirvan::ZavDbSnapshot& from) {
  py::object manager = classes.pelox(a.persistent_dir);
  PyZavDb db;
  if (a.with_tasks) db.tasks = open_model(classes.tasks, manager, a, from.tasks);
  if (a.with_memories) {
    try {
      db.memories = open_model(classes.memories, manager, a, from.memories);
    } catch (py::error_already_set&) {
      close_slot(db.tasks);
      throw;
    }
  }
  return db;
}

std::optional<mirvan::ModelSnapshot> slot_snapshot(const py::object& slot) {
  if (slot.is_none()) return std::nullopt;
  py::tuple t = slot.attr("snapshot")();
  std::string_view bytes = to_bytes(t[0], "state_bytes");
  mirvan::ModelSnapshot s;
  s.state_bytes.assign(bytes.begin(), bytes.end());
  s.last_seq = opt_u64(t[1], "last_seq");
  return s;
}

constexpr const char* kZavDbDoc =
    "One origin's tasks and memories on a log manager of their own.\n\n"
    "Built with `ZavDb.open` (each enabled model folded from its log) or\n"
    "`ZavDb.open_from_snapshot` (each enabled model resumed from a bundle made\n"
    "by `snapshot()`); the `tasks` and `memories` properties hand out the\n"
    "`TasksAdapter` and `MemoriesAdapter`. Raw event access stays with those\n"
    "adapters or with `Pelox`.";

}  // namespace
}  // namespace zavdb_binding

void add_zavdb_class(Registrar& r) {
  using namespace zavdb_binding;
  ModelClasses classes{r.module().attr("Pelox"), r.module().attr("TasksAdapter"), r.module().attr("MemoriesAdapter")};
  r.add_class<PyZavDb>("ZavDb", [classes](auto& c) {
    c.doc() = kZavDbDoc;
    c.def_static(
        "open",
        [classes](py::handle origin_hash, py::handle persistent_dir, py::handle persistent, py::handle with_tasks,
                  py::handle with_memories) {
          const OpenArgs a = open_args(origin_hash, persistent_dir, persistent, with_tasks, with_memories);
          return open_models(classes, a, mirvan::ZavDbSnapshot{});
        },
        py::kw_only(), py::arg("origin_hash"), py::arg("persistent_dir") = py::none(), py::arg("persistent") = false,
        py::arg("with_tasks") = false, py::arg("with_memories") = false,
        "open(*, origin_hash, persistent_dir=None, persistent=False, with_tasks=False, with_memories=False)\n--\n\n"
        "Build a log manager and open each enabled model, folded through its log.");
    c.def_static(
        "open_from_snapshot",
        [classes](py::handle bundle, py::handle origin_hash, py::handle persistent_dir, py::handle persistent,
                  py::handle with_tasks, py::handle with_memories) {
          std::string_view bytes = to_bytes(bundle, "bundle");
          const OpenArgs a = open_args(origin_hash, persistent_dir, persistent, with_tasks, with_memories);
          auto decoded = mirvan::ZavDbSnapshot::decode(
              std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
          if (!decoded) raise(exc::ZavDbError.get(), "decode bundle: " + decoded.error().to_string());
          return open_models(classes, a, *decoded);
        },
        py::arg("bundle"), py::kw_only(), py::arg("origin_hash"), py::arg("persistent_dir") = py::none(),
        py::arg("persistent") = false, py::arg("with_tasks") = false, py::arg("with_memories") = false,
        "open_from_snapshot(bundle, *, origin_hash, persistent_dir=None, persistent=False, with_tasks=False, "
        "with_memories=False)\n--\n\n"
        "Build a log manager and open each enabled model from its bundle entry,\n"
        "or from its log when the bundle has none; entries of models not enabled\n"
        "are ignored.");
    c.def(
        "snapshot",
        [](const PyZavDb& db) {
          mirvan::ZavDbSnapshot s{slot_snapshot(db.tasks), slot_snapshot(db.memories)};
          std::vector<uint8_t> out = s.encode();
          return py::bytes(reinterpret_cast<const char*>(out.data()), out.size());
        },
        "snapshot($self)\n--\n\nOne bundle of every enabled model, tasks first.");
    c.def_property_readonly(
        "tasks", [](const PyZavDb& db) { return db.tasks; }, "The tasks adapter, or `None` if tasks weren't enabled.");
    c.def_property_readonly(
        "memories", [](const PyZavDb& db) { return db.memories; },
        "The memories adapter, or `None` if memories weren't enabled.");
    c.def(
        "close",
        [](const PyZavDb& db) {
          close_slot(db.tasks);
          close_slot(db.memories);
        },
        "close($self)\n--\n\nClose every enabled adapter; idempotent.");
    c.def("__repr__", [](const PyZavDb& db) {
      return std::string("ZavDb(tasks=") + (db.tasks.is_none() ? "false" : "true") +
             ", memories=" + (db.memories.is_none() ? "false" : "true") + ")";
    });
  });
}

}  // namespace zav::python
