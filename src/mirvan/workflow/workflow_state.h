// The workflow model's records: for every task id a step cursor, an attempt
// counter and a status, plus cancellation requests and parent-to-child
// lineage. None of the four tables refers to the others by construction: an
// id may have lineage or a cancel request without a record, and nothing
// forbids cycles.
//
// Plain values. WorkflowState lives behind its adapter's lock (adapter.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

namespace zav::mirvan {

// Done and failed are terminal.
enum class WorkflowStatus : uint8_t { Submitted = 0, Running = 1, Waiting = 2, Blocked = 3, Done = 4, Failed = 5 };
inline constexpr uint32_t kWorkflowStatusCount = 6;

// "submitted", "running", "waiting", "blocked", "done", "failed".
[[nodiscard]] std::string_view to_string(WorkflowStatus status);
[[nodiscard]] std::optional<WorkflowStatus> parse_workflow_status(std::string_view text);
[[nodiscard]] constexpr bool is_terminal(WorkflowStatus s) {
  return s == WorkflowStatus::Done || s == WorkflowStatus::Failed;
}

struct TaskState {
  uint32_t step = 0;
  WorkflowStatus status = WorkflowStatus::Submitted;
  uint32_t attempts = 0;

  friend bool operator==(const TaskState&, const TaskState&) = default;
};

struct WorkflowStatusCounts {
  uint64_t submitted = 0;
  uint64_t running = 0;
  uint64_t waiting = 0;
  uint64_t blocked = 0;
  uint64_t done = 0;
  uint64_t failed = 0;

  friend bool operator==(const WorkflowStatusCounts&, const WorkflowStatusCounts&) = default;
};

// Iteration orders are unspecified; nothing relies on them.
struct WorkflowState {
  absl::flat_hash_map<uint64_t, TaskState> tasks;
  absl::flat_hash_set<uint64_t> cancel_requested;
  // Children in the order first linked; a list never holds a child twice.
  absl::flat_hash_map<uint64_t, std::vector<uint64_t>> children;
  // The most recent parent each child was linked to.
  absl::flat_hash_map<uint64_t, uint64_t> parent_of;

  // `id`, then its descendants breadth-first, each at its first visit,
  // siblings in link order. The start id is not marked as seen, so a cycle
  // back to it lists it once more ([1, 2, 1] for 1->2->1); the walk always
  // ends.
  [[nodiscard]] std::vector<uint64_t> subtree(uint64_t id) const;
  [[nodiscard]] WorkflowStatusCounts status_counts() const;

  friend bool operator==(const WorkflowState&, const WorkflowState&) = default;
};

}  // namespace zav::mirvan
