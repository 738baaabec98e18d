// The events of "mirvan/tasks" and the fold that applies them.
//
//   code  command   body (compact encoding)
//   1     create    id u64, title string, now_ns u64
//   2     rename    id u64, title string, now_ns u64
//   3     complete  id u64, now_ns u64
//   4     delete    id u64
//
// Other codes are applied as no-ops; commands on an unknown id change
// nothing. A short payload, a checksum mismatch or a body that does not
// decode fails with `Decode` and leaves the state as it was.
//
// The state's snapshot form: a count, then per entry the key and the task
// (id, title, status byte 0 or 1, created_ns, updated_ns); a repeated key
// keeps its last entry.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/compact.h"
#include "mirvan/tasks/task.h"
#include "pelox/fold.h"

namespace zav::mirvan {

inline constexpr std::string_view kTasksChannel = "mirvan/tasks";

namespace tasks_code {
inline constexpr uint8_t kCreate = 1;
inline constexpr uint8_t kRename = 2;
inline constexpr uint8_t kComplete = 3;
inline constexpr uint8_t kDelete = 4;
}  // namespace tasks_code

// Stateless; safe for concurrent use.
class TasksFold final : public pelox::PeloxFold<TasksState> {
 public:
  [[nodiscard]] base::Result<void, pelox::PeloxError> apply(const pelox::PeloxEvent& event,
                                                            TasksState& state) override;
};

void encode_tasks_state(base::compact::Writer& w, const TasksState& state);
[[nodiscard]] base::Result<TasksState, base::CompactError> decode_tasks_state(std::span<const uint8_t> bytes);

}  // namespace zav::mirvan
