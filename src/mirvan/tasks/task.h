// The task model's records: a table of tasks keyed by a caller-chosen id,
// each with a title, a status and two caller-supplied timestamps (opaque
// numbers; nothing reads a clock or checks their order).
//
// Plain values. TasksState lives behind its adapter's lock (adapter.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"

namespace zav::mirvan {

enum class TaskStatus : uint8_t { Pending = 0, Completed = 1 };

// "pending", "completed".
[[nodiscard]] std::string_view to_string(TaskStatus status);
[[nodiscard]] std::optional<TaskStatus> parse_task_status(std::string_view text);

struct Task {
  uint64_t id = 0;
  std::string title;
  TaskStatus status = TaskStatus::Pending;
  uint64_t created_ns = 0;
  uint64_t updated_ns = 0;

  friend bool operator==(const Task&, const Task&) = default;
};

// Iteration order is unspecified; nothing relies on it.
struct TasksState {
  absl::flat_hash_map<uint64_t, Task> tasks;

  friend bool operator==(const TasksState&, const TasksState&) = default;
};

}  // namespace zav::mirvan
