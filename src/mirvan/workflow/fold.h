// The events of "mirvan/workflow" and the fold that applies them.
//
//   code  command         body (compact encoding)
//   1     submit          id u64
//   2     transition      id u64, status (index 0-5 as a varint)
//   3     advance         id u64
//   4     retry           id u64
//   5     delete          id u64
//   6     request_cancel  id u64
//   7     link            parent u64, child u64
//
// Rules: submit resets a record to submitted (step 0, attempts 0) whatever
// it held and clears its cancel request; a transition never moves a
// terminal record; advance raises the step (saturating) and zeroes the
// attempts whatever the status; retry (not of a done record) raises the
// attempts (saturating) and sets running; delete removes the id's subtree
// from every table and the id from its parent's children; request_cancel
// marks the id; link appends the child unless listed and makes it the
// child's parent. Other codes are applied as no-ops; commands on an id
// without a record change nothing. A short payload, a checksum mismatch or a
// body that does not decode fails with `Decode` and leaves the state as it
// was.
//
// The state's snapshot form: the four tables in order, each a count and its
// entries (tasks: id, step u32, status byte, attempts u32; cancel_requested:
// id; children: parent, list; parent_of: child, parent); a repeated key keeps
// its last entry.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/compact.h"
#include "mirvan/workflow/workflow_state.h"
#include "pelox/fold.h"

namespace zav::mirvan {

inline constexpr std::string_view kWorkflowChannel = "mirvan/workflow";

namespace workflow_code {
inline constexpr uint8_t kSubmit = 1;
inline constexpr uint8_t kTransition = 2;
inline constexpr uint8_t kAdvance = 3;
inline constexpr uint8_t kRetry = 4;
inline constexpr uint8_t kDelete = 5;
inline constexpr uint8_t kRequestCancel = 6;
inline constexpr uint8_t kLink = 7;
}  // namespace workflow_code

// Stateless; safe for concurrent use.
class WorkflowFold final : public pelox::PeloxFold<WorkflowState> {
 public:
  [[nodiscard]] base::Result<void, pelox::PeloxError> apply(const pelox::PeloxEvent& event,
                                                            WorkflowState& state) override;
};

void encode_workflow_state(base::compact::Writer& w, const WorkflowState& state);
[[nodiscard]] base::Result<WorkflowState, base::CompactError> decode_workflow_state(std::span<const uint8_t> bytes);

}  // namespace zav::mirvan
