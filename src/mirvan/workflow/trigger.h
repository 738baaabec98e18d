// The trigger engine: dependencies between workflow tasks. A caller arms
// triggers, each paired with an action, then reports what happened (a task
// changed, the clock advanced); the engine evaluates the affected triggers
// against the folded workflow state, disarms those that fire and returns
// their actions, which the caller carries out (submit: `submit(id)`; start:
// `transition(id, running)`).
//
// The engine is pure: it reads no log, appends nothing, keeps no clock and
// persists nothing. Not thread-safe: one caller at a time (BoundTriggers
// below keeps one behind a lock).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "mirvan/workflow/adapter.h"
#include "mirvan/workflow/workflow_state.h"

namespace zav::mirvan {

// Results recorded for tasks, by task id then key; the caller's.
using TaskResults = absl::flat_hash_map<uint64_t, absl::flat_hash_map<std::string, std::string>>;

// What one evaluation reads; borrowed, never stored.
struct TriggerContext {
  const WorkflowState& state;
  const TaskResults& results;
  uint64_t tick = 0;
};

class Trigger {
 public:
  struct AfterTask {
    uint64_t task = 0;
    friend bool operator==(const AfterTask&, const AfterTask&) = default;
  };
  struct IfResult {
    uint64_t task = 0;
    std::string key;
    std::string value;
    friend bool operator==(const IfResult&, const IfResult&) = default;
  };
  struct AfterTerminal {
    uint64_t task = 0;
    friend bool operator==(const AfterTerminal&, const AfterTerminal&) = default;
  };
  struct AtTick {
    uint64_t tick = 0;
    friend bool operator==(const AtTick&, const AtTick&) = default;
  };
  using Variant = std::variant<AfterTask, IfResult, AfterTerminal, AtTick>;

  // Fires when the task has a record that is done.
  [[nodiscard]] static Trigger after_task(uint64_t task) { return Trigger(AfterTask{task}); }
  // Fires when the task is done and results[task][key] equals `value`.
  [[nodiscard]] static Trigger if_result(uint64_t task, std::string key, std::string value) {
    return Trigger(IfResult{task, std::move(key), std::move(value)});
  }
  // Fires when the task has a record that is done or failed.
  [[nodiscard]] static Trigger after_terminal(uint64_t task) { return Trigger(AfterTerminal{task}); }
  // Fires once the clock reaches `tick`.
  [[nodiscard]] static Trigger at_tick(uint64_t tick) { return Trigger(AtTick{tick}); }

  [[nodiscard]] bool is_satisfied(const TriggerContext& context) const;
  [[nodiscard]] const Variant& variant() const noexcept { return v_; }

  friend bool operator==(const Trigger&, const Trigger&) = default;

 private:
  explicit Trigger(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

enum class ActionKind : uint8_t { Submit = 0, Start = 1 };

// "submit", "start"; any other spelling is refused.
[[nodiscard]] std::string_view to_string(ActionKind kind);
[[nodiscard]] std::optional<ActionKind> parse_action_kind(std::string_view text);

struct Action {
  ActionKind kind = ActionKind::Submit;
  uint64_t id = 0;
  friend bool operator==(const Action&, const Action&) = default;
};

class TriggerEngine {
 public:
  // Files the pair under its task (or its tick); duplicates are separate
  // armed triggers. No check of tasks or ticks.
  void arm(Trigger trigger, Action action);
  // Evaluates the triggers filed under `task` only: the satisfied ones fire
  // (in arming order); an unsatisfied AfterTask or IfResult whose task is
  // done or failed is disarmed silently; the rest stay.
  [[nodiscard]] std::vector<Action> on_task_change(uint64_t task, const TriggerContext& context);
  // As above, handing out at most `deliver` of the actions that fire: the
  // satisfied pairs past it stay armed, first in their task's list in
  // arming order, for the next evaluation. `*satisfied` (when given)
  // receives how many fired, delivered or not.
  [[nodiscard]] std::vector<Action> on_task_change(uint64_t task, const TriggerContext& context, size_t deliver,
                                                   size_t* satisfied);
  // Fires every AtTick trigger at or below `now`, in tick order, then arming
  // order. A trigger at u64::MAX never fires.
  [[nodiscard]] std::vector<Action> on_tick(uint64_t now);
  // As above, handing out at most `deliver`; the rest stay armed under
  // their ticks, ahead of later arrivals. `*satisfied` as for a task change.
  [[nodiscard]] std::vector<Action> on_tick(uint64_t now, size_t deliver, size_t* satisfied);
  [[nodiscard]] uint64_t armed_count() const noexcept;

 private:
  using Armed = std::pair<Trigger, Action>;
  absl::flat_hash_map<uint64_t, std::vector<Armed>> by_task_;
  std::map<uint64_t, std::vector<Armed>> by_tick_;
};

// An engine bound to one workflow adapter, with its results map, for the
// host bindings. Safe for concurrent use: an evaluation takes the
// workflow state's read lock, then the results lock, then the engine lock.
class BoundTriggers {
 public:
  explicit BoundTriggers(WorkflowAdapter workflow) : workflow_(std::move(workflow)) {}

  void arm(Trigger trigger, Action action);
  // Sets results[task][key], replacing an earlier value.
  void record_result(uint64_t task, std::string key, std::string value);
  [[nodiscard]] std::vector<Action> on_task_change(uint64_t task, uint64_t tick = 0);
  [[nodiscard]] std::vector<Action> on_tick(uint64_t now);
  // The bounded forms of the engine.
  [[nodiscard]] std::vector<Action> on_task_change(uint64_t task, uint64_t tick, size_t deliver, size_t* satisfied);
  [[nodiscard]] std::vector<Action> on_tick(uint64_t now, size_t deliver, size_t* satisfied);
  [[nodiscard]] uint64_t armed_count() const;

 private:
  WorkflowAdapter workflow_;
  mutable std::mutex results_mu_;
  TaskResults results_;  // under results_mu_
  mutable std::mutex engine_mu_;
  TriggerEngine engine_;  // under engine_mu_
};

}  // namespace zav::mirvan
