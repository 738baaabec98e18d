// TasksAdapter: the task model over the log channel "mirvan/tasks". Every
// command appends one event and returns its log seq without waiting for the
// fold; `wait_for_seq` / `wait_for_token` wait until it is folded. Queries,
// watches and snapshots read the folded state.
//
// `origin_hash` is the caller's value, written unchanged into every event
// this adapter appends and used to find its own events when it reopens.
// Origins are self-asserted: any writer on the channel can claim any origin
// (see event_meta.h); channel access is the log manager's to grant.
//
// A handle; copies share one adapter. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirvan/adapter.h"
#include "mirvan/model_snapshot.h"
#include "mirvan/tasks/query.h"
#include "mirvan/tasks/task.h"
#include "mirvan/tasks/watch.h"

namespace zav::mirvan {

class TasksAdapter {
 public:
  // Opens the channel and folds the whole log before returning (so the
  // state and the adapter's numbering take in every event already there).
  // `FoldStoppedBefore` when the fold task ends before that; the log's
  // refusals as `Pelox`. Must be awaited on a runtime, whose threads then
  // run the fold task.
  [[nodiscard]] static rt::Task<base::Result<TasksAdapter, MirvanAdapterError>> open_with_config(
      std::shared_ptr<pelox::Pelox> pelox, uint64_t origin_hash, pelox::PeloxFileConfig file_config);
  // As `open_with_config`, resuming a snapshot: its state and counter, then
  // the log after `last_seq` (all of it when absent). A snapshot that does
  // not decode fails as `Pelox` / encode failure ("tasks snapshot unwrap:
  // …", "deserialize snapshot: …").
  [[nodiscard]] static rt::Task<base::Result<TasksAdapter, MirvanAdapterError>> open_from_snapshot_with_config(
      std::shared_ptr<pelox::Pelox> pelox, uint64_t origin_hash, std::vector<uint8_t> state_bytes,
      std::optional<uint64_t> last_seq, pelox::PeloxFileConfig file_config);

  // Commands: the event's log seq, `Closed` after close, or the log's
  // refusal. Nothing about the id or the title is checked.
  [[nodiscard]] base::Result<uint64_t, MirvanAdapterError> create(uint64_t id, std::string title,
                                                                  uint64_t now_ns) const;
  [[nodiscard]] base::Result<uint64_t, MirvanAdapterError> rename(uint64_t id, std::string title,
                                                                  uint64_t now_ns) const;
  [[nodiscard]] base::Result<uint64_t, MirvanAdapterError> complete(uint64_t id, uint64_t now_ns) const;
  [[nodiscard]] base::Result<uint64_t, MirvanAdapterError> delete_(uint64_t id) const;

  // The state with applied_through under one read lock, then the counter.
  [[nodiscard]] ModelSnapshot snapshot() const;

  [[nodiscard]] TasksQuery query() const { return TasksQuery(adapter_.state()); }
  [[nodiscard]] TasksWatcher watch() const;
  // The current result of the watcher's filter (id order unless one is
  // set) and a stream of its changes; a first item equal to that result is
  // not yielded, so the consumer never receives it twice, while a change
  // between the two reads is not lost.
  [[nodiscard]] std::pair<TaskList, TasksStream> snapshot_and_watch(TasksWatcher watcher) const;

  [[nodiscard]] rt::Task<base::Result<void, FoldStopped>> wait_for_seq(uint64_t seq) const {
    return adapter_.wait_for_seq(seq);
  }
  [[nodiscard]] rt::Task<base::Result<void, WaitForTokenError>> wait_for_token(pelox::WriteToken token,
                                                                               base::Duration timeout) const {
    return adapter_.wait_for_token(token, timeout);
  }

  void close() const { adapter_.close(); }
  [[nodiscard]] const MirvanAdapter<TasksState>& adapter() const noexcept { return adapter_; }

 private:
  explicit TasksAdapter(MirvanAdapter<TasksState> adapter) : adapter_(std::move(adapter)) {}

  MirvanAdapter<TasksState> adapter_;
};

}  // namespace zav::mirvan
