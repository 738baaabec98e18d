// WorkflowAdapter: the workflow model over the log channel
// "mirvan/workflow". Every command appends one event and returns its log
// seq without waiting for the fold; `wait_for_seq` waits until it is
// folded. Reads answer from the folded state under its read lock, so an
// appended event the fold has not applied yet is not visible.
//
// `origin_hash` is the caller's value, written unchanged into every event
// this adapter appends. Origins are self-asserted (see event_meta.h).
//
// A handle; copies share one adapter. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "mirvan/adapter.h"
#include "mirvan/model_snapshot.h"
#include "mirvan/workflow/workflow_state.h"

namespace zav::mirvan {

class WorkflowAdapter {
 public:
  // Opens the channel and folds the whole log before returning.
  // `FoldStoppedBefore` when the fold task ends before that; the log's
  // refusals as `Pelox`. Must be awaited on a runtime.
  [[nodiscard]] static rt::Task<base::Result<WorkflowAdapter, MirvanAdapterError>> open_with_config(
      std::shared_ptr<pelox::Pelox> pelox, uint64_t origin_hash, pelox::PeloxFileConfig file_config);
  // As `open_with_config`, resuming a snapshot ("workflow snapshot unwrap:
  // …", "deserialize snapshot: …" when it does not decode).
  [[nodiscard]] static rt::Task<base::Result<WorkflowAdapter, MirvanAdapterError>> open_from_snapshot_with_config(
      std::shared_ptr<pelox::Pelox> pelox, uint64_t origin_hash, std::vector<uint8_t> state_bytes,
      std::optional<uint64_t> last_seq, pelox::PeloxFileConfig file_config);

  // Commands: the event's log seq, `Closed` after close, or the log's
  // refusal. Nothing about the ids is checked.
  [[nodiscard]] base::Result<uint64_t, MirvanAdapterError> submit(uint64_t id) const;
  [[nodiscard]] base::Result<uint64_t, MirvanAdapterError> transition(uint64_t id, WorkflowStatus status) const;
  [[nodiscard]] base::Result<uint64_t, MirvanAdapterError> advance(uint64_t id) const;
  [[nodiscard]] base::Result<uint64_t, MirvanAdapterError> retry(uint64_t id) const;
  [[nodiscard]] base::Result<uint64_t, MirvanAdapterError> delete_(uint64_t id) const;
  [[nodiscard]] base::Result<uint64_t, MirvanAdapterError> request_cancel(uint64_t id) const;
  [[nodiscard]] base::Result<uint64_t, MirvanAdapterError> link(uint64_t parent, uint64_t child) const;

  // Reads of the folded state.
  [[nodiscard]] std::optional<TaskState> get(uint64_t id) const;
  [[nodiscard]] bool is_cancel_requested(uint64_t id) const;
  [[nodiscard]] WorkflowStatusCounts status_counts() const;
  [[nodiscard]] std::vector<uint64_t> subtree(uint64_t id) const;
  // `fn(const WorkflowState&)` under the state's read lock, which holds off
  // the fold meanwhile; its result.
  template <class F>
  auto read(F&& fn) const {
    std::shared_lock lk(adapter_.state()->mu);
    return std::forward<F>(fn)(static_cast<const WorkflowState&>(adapter_.state()->value));
  }

  // The state with applied_through under one read lock, then the counter.
  [[nodiscard]] ModelSnapshot snapshot() const;

  [[nodiscard]] rt::Task<base::Result<void, FoldStopped>> wait_for_seq(uint64_t seq) const {
    return adapter_.wait_for_seq(seq);
  }

  void close() const { adapter_.close(); }
  [[nodiscard]] const MirvanAdapter<WorkflowState>& adapter() const noexcept { return adapter_; }

 private:
  explicit WorkflowAdapter(MirvanAdapter<WorkflowState> adapter) : adapter_(std::move(adapter)) {}

  MirvanAdapter<WorkflowState> adapter_;
};

}  // namespace zav::mirvan
