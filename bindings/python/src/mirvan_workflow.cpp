// The workflow classes: WorkflowAdapter (blocking only) with its value
// records, ShardGroup with JoinResult, and TriggerEngine with
// TriggerAction.
//
// An engine holds a copy of its workflow handle, so it counts among the
// adapter's users like every handle: the fold ends once the last of them
// is gone.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text_quote.h"
#include "convert.h"
#include "mirvan/workflow/adapter.h"
#include "mirvan/workflow/shard.h"
#include "mirvan/workflow/trigger.h"
#include "mirvan_memories.h"
#include "mirvan_common.h"
#include "pelox.h"
#include "pelox/manager.h"

namespace zav::python {

namespace workflow_binding {
namespace {

using mirvan::WorkflowStatus;
using state::raise_mirvan;

struct PyWorkflowAdapter {
  mirvan::WorkflowAdapter adapter;
  std::shared_ptr<GuardedRuntime> runtime;
};

struct PyWorkflowTaskState {
  mirvan::TaskState state;
};

struct PyWorkflowStatusCounts {
  mirvan::WorkflowStatusCounts counts;
};

struct PyShardGroup {
  mirvan::ShardGroup group;
};

struct PyJoinResult {
  mirvan::JoinResult result;
};

struct PyTriggerEngine {
  std::shared_ptr<mirvan::BoundTriggers> engine;
};

struct PyTriggerAction {
  mirvan::Action action;
};

PyWorkflowAdapter open_workflow(py::handle pelox, py::handle origin_hash, py::handle persistent) {
  return state::open_adapter<PyWorkflowAdapter, mirvan::WorkflowAdapter>(pelox, origin_hash, persistent, "WorkflowAdapter open failed: ");
}

PyWorkflowAdapter open_workflow_from_snapshot(py::handle pelox, py::handle origin_hash, py::handle state_bytes,
                                              py::handle last_seq, py::handle persistent) {
  return state::open_adapter_from_snapshot<PyWorkflowAdapter, mirvan::WorkflowAdapter>(pelox, origin_hash, state_bytes, last_seq, persistent,
                                                             "WorkflowAdapter open_from_snapshot failed: ");
}

std::vector<uint64_t> id_list(py::handle value, const char* argument) {
  return state::sequence_arg(value, argument, &to_u64);
}

mirvan::ActionKind action_kind_arg(py::handle value) {
  std::string_view text = to_str(value, "action_kind");
  auto kind = mirvan::parse_action_kind(text);
  if (!kind) raise_mirvan("unknown action kind " + base::quoted_form(text));
  return *kind;
}

py::list int_list(const std::vector<uint64_t>& ids) {
  py::list out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) out[i] = py::int_(ids[i]);
  return out;
}

py::list action_list(std::vector<mirvan::Action>&& actions) {
  py::list out(actions.size());
  for (size_t i = 0; i < actions.size(); ++i) out[i] = py::cast(PyTriggerAction{actions[i]});
  return out;
}

// A transition command: `name` is the method and its error prefix.
template <class C>
void def_transition(C& c, const char* name, WorkflowStatus status, const char* doc) {
  const std::string prefix = std::string(name) + " failed: ";
  c.def(
      name,
      [status, prefix](const PyWorkflowAdapter& s, py::handle id) {
        const uint64_t i = to_u64(id, "id");
        return state::command(s.adapter.transition(i, status), prefix.c_str());
      },
      py::arg("id"), doc);
}

// A command of one id.
template <class C, class F>
void def_id_command(C& c, const char* name, F op, const char* doc) {
  const std::string prefix = std::string(name) + " failed: ";
  c.def(
      name,
      [op, prefix](const PyWorkflowAdapter& s, py::handle id) {
        const uint64_t i = to_u64(id, "id");
        return state::command((s.adapter.*op)(i), prefix.c_str());
      },
      py::arg("id"), doc);
}

template <class C>
void def_arm(C& c, const char* name, mirvan::Trigger (*make)(uint64_t), const char* argument, const char* doc) {
  c.def(
      name,
      [make, argument](const PyTriggerEngine& s, py::handle watched, py::handle kind, py::handle id) {
        const uint64_t w = to_u64(watched, argument);
        const mirvan::ActionKind k = action_kind_arg(kind);
        const uint64_t a = to_u64(id, "action_id");
        s.engine->arm(make(w), mirvan::Action{k, a});
      },
      py::arg(argument), py::arg("action_kind"), py::arg("action_id"), doc);
}

}  // namespace
}  // namespace workflow_binding

void add_workflow_classes(Registrar& r) {
  using namespace workflow_binding;
  using WA = mirvan::WorkflowAdapter;
  r.add_class<PyWorkflowAdapter>("WorkflowAdapter", [](auto& c) {
    c.doc() =
        "Typed task-lifecycle adapter — a single-writer Pelox chain folded\n"
        "into per-task `{ step, status, attempts }`.";
    c.def_static("open", &open_workflow, py::arg("pelox"), py::arg("origin_hash"), py::arg("persistent") = false,
                 "open(pelox, origin_hash, persistent=False)\n--\n\nOpen the workflow adapter against a Pelox manager.");
    c.def_static("open_from_snapshot", &open_workflow_from_snapshot, py::arg("pelox"), py::arg("origin_hash"),
                 py::arg("state_bytes"), py::arg("last_seq") = py::none(), py::arg("persistent") = false,
                 "open_from_snapshot(pelox, origin_hash, state_bytes, last_seq=None, persistent=False)\n--\n\n"
                 "Open from a snapshot, skipping replay up through `last_seq`.");
    def_id_command(c, "submit", &WA::submit,
                   "submit($self, id)\n--\n\nSubmit a new task — enters at step 0, `submitted`.");
    c.def(
        "transition",
        [](const PyWorkflowAdapter& s, py::handle id, py::handle status) {
          const uint64_t i = to_u64(id, "id");
          std::string_view name = to_str(status, "status");
          auto st = mirvan::parse_workflow_status(name);
          if (!st) raise_mirvan("unknown task status " + base::quoted_form(name));
          return state::command(s.adapter.transition(i, *st), "transition failed: ");
        },
        py::arg("id"), py::arg("status"),
        "transition($self, id, status)\n--\n\nSet a task's status. A terminal task is never moved.");
    def_transition(c, "start", WorkflowStatus::Running, "start($self, id)\n--\n\nMark the task `running`.");
    def_transition(c, "wait", WorkflowStatus::Waiting, "wait($self, id)\n--\n\nPark the task `waiting`.");
    def_transition(c, "block", WorkflowStatus::Blocked, "block($self, id)\n--\n\nPark the task `blocked`.");
    def_transition(c, "complete", WorkflowStatus::Done,
                   "complete($self, id)\n--\n\nMark the task `done` (terminal success).");
    def_transition(c, "fail", WorkflowStatus::Failed,
                   "fail($self, id)\n--\n\nMark the task `failed` (terminal failure).");
    def_id_command(c, "advance", &WA::advance,
                   "advance($self, id)\n--\n\nAdvance the step cursor (bumps step, resets attempts).");
    def_id_command(c, "retry", &WA::retry,
                   "retry($self, id)\n--\n\nRetry the current step. Never resurrects a `done` task.");
    def_id_command(c, "delete", &WA::delete_,
                   "delete($self, id)\n--\n\nDelete a task, reclaiming its whole linked subtree.");
    c.def(
        "link",
        [](const PyWorkflowAdapter& s, py::handle parent, py::handle child) {
          const uint64_t p = to_u64(parent, "parent");
          const uint64_t ch = to_u64(child, "child");
          return state::command(s.adapter.link(p, ch), "link failed: ");
        },
        py::arg("parent"), py::arg("child"),
        "link($self, parent, child)\n--\n\nRecord a parent->child lineage edge (idempotent).");
    def_id_command(c, "request_cancel", &WA::request_cancel,
                   "request_cancel($self, id)\n--\n\nRequest cancellation — a worker-observed signal.");
    c.def(
        "get",
        [](const PyWorkflowAdapter& s, py::handle id) -> py::object {
          auto st = s.adapter.get(to_u64(id, "id"));
          if (!st) return py::none();
          return py::cast(PyWorkflowTaskState{*st});
        },
        py::arg("id"), "get($self, id)\n--\n\nCurrent state for `id`, or `None` if unknown.");
    c.def(
        "is_cancel_requested",
        [](const PyWorkflowAdapter& s, py::handle id) { return s.adapter.is_cancel_requested(to_u64(id, "id")); },
        py::arg("id"), "is_cancel_requested($self, id)\n--\n\nHas cancellation been requested for `id`?");
    c.def(
        "subtree", [](const PyWorkflowAdapter& s, py::handle id) { return int_list(s.adapter.subtree(to_u64(id, "id"))); },
        py::arg("id"), "subtree($self, id)\n--\n\n`id` plus all transitive descendants — the delete subtree.");
    c.def(
        "status_counts",
        [](const PyWorkflowAdapter& s) { return PyWorkflowStatusCounts{s.adapter.status_counts()}; },
        "status_counts($self)\n--\n\nRoll-up of task counts per status.");
    c.def(
        "snapshot", [](const PyWorkflowAdapter& s) { return state::snapshot_tuple(s.adapter.snapshot()); },
        "snapshot($self)\n--\n\nCapture a state snapshot. Returns `(state_bytes, last_seq)`.");
    c.def(
        "fan_out",
        [](const PyWorkflowAdapter& s, py::handle group) {
          const auto& g = to_instance<PyShardGroup>(group, "ShardGroup", "group");
          return state::command(mirvan::fan_out(s.adapter, g.group), "fan_out failed: ");
        },
        py::arg("group"), "fan_out($self, group)\n--\n\nFan out: submit every shard task. Returns the last append seq.");
    c.def(
        "try_join",
        [](const PyWorkflowAdapter& s, py::handle group) {
          const auto& g = to_instance<PyShardGroup>(group, "ShardGroup", "group");
          auto r = mirvan::try_join_with(s.adapter, g.group);
          if (!r) raise_mirvan("try_join failed: " + r.error().to_string());
          return PyJoinResult{std::move(*r)};
        },
        py::arg("group"),
        "try_join($self, group)\n--\n\nTry to join: submit the reduce once every shard is done, surface\n"
        "failed shards, or report pending. Idempotent.");
    state::add_blocking_wait_for_seq<decltype(c), PyWorkflowAdapter>(
        c,
        "wait_for_seq($self, seq)\n--\n\nBlock until every event up through `seq` has folded. Releases\n"
        "the GIL for the wait.");
  });

  r.add_class<PyWorkflowTaskState>("WorkflowTaskState", [](auto& c) {
    c.doc() = "Materialized lifecycle state of one workflow task.";
    c.def_property_readonly("step", [](const PyWorkflowTaskState& t) { return t.state.step; });
    c.def_property_readonly(
        "status", [](const PyWorkflowTaskState& t) { return std::string(mirvan::to_string(t.state.status)); },
        "`submitted` / `running` / `waiting` / `blocked` / `done` / `failed`.");
    c.def_property_readonly("attempts", [](const PyWorkflowTaskState& t) { return t.state.attempts; });
  });

  r.add_class<PyWorkflowStatusCounts>("WorkflowStatusCounts", [](auto& c) {
    c.doc() = "Roll-up of workflow task counts per status.";
    c.def_property_readonly("submitted", [](const PyWorkflowStatusCounts& s) { return s.counts.submitted; });
    c.def_property_readonly("running", [](const PyWorkflowStatusCounts& s) { return s.counts.running; });
    c.def_property_readonly("waiting", [](const PyWorkflowStatusCounts& s) { return s.counts.waiting; });
    c.def_property_readonly("blocked", [](const PyWorkflowStatusCounts& s) { return s.counts.blocked; });
    c.def_property_readonly("done", [](const PyWorkflowStatusCounts& s) { return s.counts.done; });
    c.def_property_readonly("failed", [](const PyWorkflowStatusCounts& s) { return s.counts.failed; });
  });

  r.add_class<PyShardGroup>("ShardGroup", [](auto& c) {
    c.doc() = "ShardGroup(shards, reduce)\n--\n\nA map-reduce shard group: the shard task ids + the reduce task id.";
    c.def(py::init([](py::handle shards, py::handle reduce) {
            mirvan::ShardGroup g;
            g.shards = id_list(shards, "shards");
            g.reduce = to_u64(reduce, "reduce");
            return PyShardGroup{std::move(g)};
          }),
          py::arg("shards"), py::arg("reduce"));
  });

  r.add_class<PyJoinResult>("JoinResult", [](auto& c) {
    c.doc() =
        "Result of a `try_join`: `kind` is `submitted` (reduce appended at\n`seq`), `already_submitted`, "
        "`pending`, or `failed` (with `failed`\nshard ids).";
    using Kind = mirvan::JoinResult::Kind;
    c.def_property_readonly("kind", [](const PyJoinResult& j) { return std::string(mirvan::to_string(j.result.kind)); });
    c.def_property_readonly("seq", [](const PyJoinResult& j) -> py::object {
      if (j.result.kind != Kind::Submitted) return py::none();
      return py::int_(j.result.seq);
    });
    c.def_property_readonly("failed", [](const PyJoinResult& j) -> py::object {
      if (j.result.kind != Kind::Failed) return py::none();
      return int_list(j.result.failed);
    });
  });

  r.add_class<PyTriggerEngine>("TriggerEngine", [](auto& c) {
    c.doc() =
        "TriggerEngine(wf)\n--\n\n"
        "The pure trigger engine, bound to a `WorkflowAdapter` (it reads the\nadapter's state internally). `arm_*` "
        "a dependency, then drive it with\n`on_task_change` — it returns the fired actions for the caller to\n"
        "apply (it starts no tasks itself).";
    c.def(py::init([](py::handle wf) {
            const auto& w = to_instance<PyWorkflowAdapter>(wf, "WorkflowAdapter", "wf");
            return PyTriggerEngine{std::make_shared<mirvan::BoundTriggers>(w.adapter)};
          }),
          py::arg("wf"));
    def_arm(c, "arm_after_task", &mirvan::Trigger::after_task, "task",
            "arm_after_task($self, task, action_kind, action_id)\n--\n\n"
            "Arm `AfterTask(task)` -> action (fires when `task` is done).");
    def_arm(c, "arm_after_terminal", &mirvan::Trigger::after_terminal, "task",
            "arm_after_terminal($self, task, action_kind, action_id)\n--\n\n"
            "Arm `AfterTerminal(task)` -> action (fires on done OR failed).");
    c.def(
        "arm_if_result",
        [](const PyTriggerEngine& s, py::handle task, py::handle key, py::handle value, py::handle kind,
           py::handle id) {
          const uint64_t t = to_u64(task, "task");
          std::string k(to_str(key, "key"));
          std::string v(to_str(value, "value"));
          const mirvan::ActionKind ak = action_kind_arg(kind);
          const uint64_t a = to_u64(id, "action_id");
          s.engine->arm(mirvan::Trigger::if_result(t, std::move(k), std::move(v)), mirvan::Action{ak, a});
        },
        py::arg("task"), py::arg("key"), py::arg("value"), py::arg("action_kind"), py::arg("action_id"),
        "arm_if_result($self, task, key, value, action_kind, action_id)\n--\n\n"
        "Arm `IfResult(task, key, value)` -> action: fires when `task` is\ndone AND its recorded result `key` "
        "equals `value` (record it\nfirst via `record_result`).");
    def_arm(c, "arm_at_tick", &mirvan::Trigger::at_tick, "tick",
            "arm_at_tick($self, tick, action_kind, action_id)\n--\n\n"
            "Arm `AtTick(tick)` -> action (fires once the clock reaches `tick`).");
    c.def(
        "record_result",
        [](const PyTriggerEngine& s, py::handle task, py::handle key, py::handle value) {
          const uint64_t t = to_u64(task, "task");
          std::string k(to_str(key, "key"));
          std::string v(to_str(value, "value"));
          s.engine->record_result(t, std::move(k), std::move(v));
        },
        py::arg("task"), py::arg("key"), py::arg("value"),
        "record_result($self, task, key, value)\n--\n\nRecord `task`'s result `key = value` for `IfResult` "
        "evaluation.");
    c.def(
        "on_task_change",
        [](const PyTriggerEngine& s, py::handle task, py::handle tick) {
          const uint64_t t = to_u64(task, "task");
          const uint64_t k = to_u64(tick, "tick");
          return action_list(s.engine->on_task_change(t, k));
        },
        py::arg("task"), py::arg("tick") = 0,
        "on_task_change($self, task, tick=0)\n--\n\n`task` changed: evaluate the triggers waiting on it against "
        "the\nbound adapter's current state; return the fired actions.");
    c.def(
        "on_tick",
        [](const PyTriggerEngine& s, py::handle now) { return action_list(s.engine->on_tick(to_u64(now, "now"))); },
        py::arg("now"),
        "on_tick($self, now)\n--\n\nThe clock advanced to `now`: fire + disarm every `AtTick` trigger\nwhose "
        "deadline has passed. Returns the fired actions.");
    c.def(
        "armed_count", [](const PyTriggerEngine& s) { return s.engine->armed_count(); },
        "armed_count($self)\n--\n\nTotal armed (not-yet-fired) triggers.");
  });

  r.add_class<PyTriggerAction>("TriggerAction", [](auto& c) {
    c.doc() = "A fired trigger's action: `kind` is `submit` or `start`, `id` the task.";
    c.def_property_readonly("kind", [](const PyTriggerAction& a) { return std::string(mirvan::to_string(a.action.kind)); });
    c.def_property_readonly("id", [](const PyTriggerAction& a) { return a.action.id; });
  });
}

}  // namespace zav::python
