#include "mirvan/workflow/trigger.h"

namespace zav::mirvan {

namespace {

// The status of `task`'s record, if it has one.
std::optional<WorkflowStatus> status_of(const WorkflowState& s, uint64_t task) {
  auto it = s.tasks.find(task);
  if (it == s.tasks.end()) return std::nullopt;
  return it->second.status;
}

bool done(const WorkflowState& s, uint64_t task) { return status_of(s, task) == WorkflowStatus::Done; }

}  // namespace

bool Trigger::is_satisfied(const TriggerContext& c) const {
  struct Visit {
    const TriggerContext& c;
    bool operator()(const AfterTask& t) const { return done(c.state, t.task); }
    bool operator()(const IfResult& t) const {
      if (!done(c.state, t.task)) return false;
      auto per_task = c.results.find(t.task);
      if (per_task == c.results.end()) return false;
      auto r = per_task->second.find(t.key);
      return r != per_task->second.end() && r->second == t.value;
    }
    bool operator()(const AfterTerminal& t) const {
      auto s = status_of(c.state, t.task);
      return s && is_terminal(*s);
    }
    bool operator()(const AtTick& t) const { return c.tick >= t.tick; }
  };
  return std::visit(Visit{c}, v_);
}

std::string_view to_string(ActionKind kind) { return kind == ActionKind::Start ? "start" : "submit"; }

std::optional<ActionKind> parse_action_kind(std::string_view text) {
  if (text == "submit") return ActionKind::Submit;
  if (text == "start") return ActionKind::Start;
  return std::nullopt;
}

void TriggerEngine::arm(Trigger trigger, Action action) {
  const auto& v = trigger.variant();
  if (const auto* at = std::get_if<Trigger::AtTick>(&v)) {
    by_tick_[at->tick].emplace_back(std::move(trigger), action);
    return;
  }
  const uint64_t task = std::visit(
      [](const auto& t) -> uint64_t {
        if constexpr (requires { t.task; }) {
          return t.task;
        } else {
          return 0;
        }
      },
      v);
  by_task_[task].emplace_back(std::move(trigger), action);
}

std::vector<Action> TriggerEngine::on_task_change(uint64_t task, const TriggerContext& context) {
  return on_task_change(task, context, SIZE_MAX, nullptr);
}

std::vector<Action> TriggerEngine::on_task_change(uint64_t task, const TriggerContext& context, size_t deliver,
                                                  size_t* satisfied) {
  std::vector<Action> fired;
  if (satisfied != nullptr) *satisfied = 0;
  auto node = by_task_.extract(task);
  if (node.empty()) return fired;
  std::vector<Armed>& list = node.mapped();
  const std::optional<WorkflowStatus> status = status_of(context.state, task);
  const bool ended = status && is_terminal(*status);
  // Satisfied pairs the caller had no room for go back first: they fire at
  // the next evaluation, before anything armed after them.
  std::vector<Armed> undelivered;
  std::vector<Armed> pending;
  size_t count = 0;
  for (Armed& armed : list) {
    if (armed.first.is_satisfied(context)) {
      ++count;
      if (fired.size() < deliver) {
        fired.push_back(armed.second);
      } else {
        undelivered.push_back(std::move(armed));
      }
      continue;
    }
    // A task that ended without satisfying the trigger never will.
    const bool prunable = !std::holds_alternative<Trigger::AfterTerminal>(armed.first.variant());
    if (ended && prunable) continue;
    pending.push_back(std::move(armed));
  }
  if (satisfied != nullptr) *satisfied = count;
  for (Armed& armed : pending) undelivered.push_back(std::move(armed));
  if (!undelivered.empty()) by_task_.insert_or_assign(task, std::move(undelivered));
  return fired;
}

std::vector<Action> TriggerEngine::on_tick(uint64_t now) { return on_tick(now, SIZE_MAX, nullptr); }

std::vector<Action> TriggerEngine::on_tick(uint64_t now, size_t deliver, size_t* satisfied) {
  std::vector<Action> fired;
  size_t count = 0;
  const uint64_t bound = now == UINT64_MAX ? now : now + 1;
  const auto end = by_tick_.lower_bound(bound);
  for (auto it = by_tick_.begin(); it != end;) {
    std::vector<Armed>& list = it->second;
    count += list.size();
    size_t taken = 0;
    while (taken < list.size() && fired.size() < deliver) fired.push_back(list[taken++].second);
    if (taken == list.size()) {
      it = by_tick_.erase(it);
    } else {
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(taken));
      ++it;
    }
  }
  if (satisfied != nullptr) *satisfied = count;
  return fired;
}

uint64_t TriggerEngine::armed_count() const noexcept {
  uint64_t n = 0;
  for (const auto& [task, list] : by_task_) n += list.size();
  for (const auto& [tick, list] : by_tick_) n += list.size();
  return n;
}

void BoundTriggers::arm(Trigger trigger, Action action) {
  std::lock_guard lk(engine_mu_);
  engine_.arm(std::move(trigger), action);
}

void BoundTriggers::record_result(uint64_t task, std::string key, std::string value) {
  std::lock_guard lk(results_mu_);
  results_[task].insert_or_assign(std::move(key), std::move(value));
}

std::vector<Action> BoundTriggers::on_task_change(uint64_t task, uint64_t tick) {
  return on_task_change(task, tick, SIZE_MAX, nullptr);
}

std::vector<Action> BoundTriggers::on_tick(uint64_t now) { return on_tick(now, SIZE_MAX, nullptr); }

std::vector<Action> BoundTriggers::on_task_change(uint64_t task, uint64_t tick, size_t deliver, size_t* satisfied) {
  return workflow_.read([&](const WorkflowState& state) {
    std::lock_guard results_lock(results_mu_);
    std::lock_guard engine_lock(engine_mu_);
    return engine_.on_task_change(task, TriggerContext{state, results_, tick}, deliver, satisfied);
  });
}

std::vector<Action> BoundTriggers::on_tick(uint64_t now, size_t deliver, size_t* satisfied) {
  std::lock_guard lk(engine_mu_);
  return engine_.on_tick(now, deliver, satisfied);
}

uint64_t BoundTriggers::armed_count() const {
  std::lock_guard lk(engine_mu_);
  return engine_.armed_count();
}

}  // namespace zav::mirvan
