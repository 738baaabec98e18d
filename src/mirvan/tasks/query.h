// Reading the task model: TasksFilterSpec (every field optional; all given
// conditions must hold, bounds inclusive), its evaluation, and TasksQuery,
// the one-off query built on an adapter's state.
//
// Results are copies: nothing returned holds the lock or points into the
// state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "mirvan/adapter.h"
#include "mirvan/needle.h"
#include "mirvan/order_by.h"
#include "mirvan/tasks/task.h"

namespace zav::mirvan {

using TaskList = std::vector<Task>;

struct TasksFilterSpec {
  std::optional<TaskStatus> status;
  // An empty set lets nothing pass.
  std::optional<absl::flat_hash_set<uint64_t>> ids;
  std::optional<uint64_t> created_after_ns;
  std::optional<uint64_t> created_before_ns;
  std::optional<uint64_t> updated_after_ns;
  std::optional<uint64_t> updated_before_ns;
  std::optional<AsciiInsensitiveNeedle> title_contains;
  // Unordered when absent (map order).
  std::optional<TasksOrderBy> order_by;
  // At most this many results, after ordering.
  std::optional<size_t> limit;

  // Tests in this order: status, ids, the four bounds, then the needle.
  [[nodiscard]] bool matches(const Task& task) const;
  // Filter, then a stable sort by `order_by`, then `limit`.
  [[nodiscard]] TaskList execute(const TasksState& state) const;
};

// Result lists are equal when they hold equal tasks (all five fields) in the
// same order.
[[nodiscard]] bool same_tasks(const TaskList& a, const TaskList& b);

// The setters of a filter, shared by queries and watchers; each returns the
// builder for chaining.
template <class Derived>
class TasksFilterBuilder {
 public:
  Derived& status(TaskStatus v) { return set(spec_.status, v); }
  Derived& ids(absl::flat_hash_set<uint64_t> v) { return set(spec_.ids, std::move(v)); }
  Derived& created_after_ns(uint64_t v) { return set(spec_.created_after_ns, v); }
  Derived& created_before_ns(uint64_t v) { return set(spec_.created_before_ns, v); }
  Derived& updated_after_ns(uint64_t v) { return set(spec_.updated_after_ns, v); }
  Derived& updated_before_ns(uint64_t v) { return set(spec_.updated_before_ns, v); }
  // Lower-cased in full now; replaces an earlier needle.
  Derived& title_contains(std::string_view text) {
    return set(spec_.title_contains, AsciiInsensitiveNeedle::from(text));
  }
  Derived& order_by(TasksOrderBy v) { return set(spec_.order_by, v); }
  Derived& limit(size_t v) { return set(spec_.limit, v); }

  [[nodiscard]] const TasksFilterSpec& spec() const noexcept { return spec_; }

 protected:
  TasksFilterSpec spec_;

 private:
  template <class T, class V>
  Derived& set(std::optional<T>& field, V&& v) {
    field = std::forward<V>(v);
    return static_cast<Derived&>(*this);
  }
};

// A one-off query over an adapter's state; `execute` reads it under the
// state's shared lock. Not thread-safe as an object.
class TasksQuery : public TasksFilterBuilder<TasksQuery> {
 public:
  explicit TasksQuery(std::shared_ptr<const LockedState<TasksState>> state) : state_(std::move(state)) {}

  [[nodiscard]] TaskList execute() const;

 private:
  std::shared_ptr<const LockedState<TasksState>> state_;
};

}  // namespace zav::mirvan
