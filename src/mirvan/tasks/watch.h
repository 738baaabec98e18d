// TasksWatcher: a filter over an adapter's task state plus a subscription
// to its changes, inert until `stream()` starts the watch. The watch
// re-evaluates the filter after every burst of processed events and
// publishes the result list whenever it differs from the last one sent
// (lists compare task by task, all fields). Without an order a watch sorts
// by id, so that successive lists compare position by position.
//
// Not thread-safe as an object; the stream it makes is confined to one
// consumer.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "mirvan/change_stream.h"
#include "mirvan/result_stream.h"
#include "mirvan/tasks/query.h"

namespace zav::rt {
class Runtime;
}

namespace zav::mirvan {

using TasksStream = ResultStream<TaskList>;

class TasksWatcher : public TasksFilterBuilder<TasksWatcher> {
 public:
  // `user` keeps the adapter open while the watch lives (see adapter.h).
  TasksWatcher(std::shared_ptr<const LockedState<TasksState>> state, ChangeStream changes,
               std::weak_ptr<rt::Runtime> runtime, std::shared_ptr<const void> user = {})
      : state_(std::move(state)), changes_(std::move(changes)), runtime_(std::move(runtime)), user_(std::move(user)) {}

  // Starts the watch's task, on the calling thread's runtime or else on the
  // adapter's, and returns its stream; the first item is the current
  // result (an empty list included). Consumes the watcher.
  [[nodiscard]] TasksStream stream();

 private:
  friend class TasksAdapter;
  [[nodiscard]] TasksStream start(std::optional<TaskList> skip_first_if_equal);

  std::shared_ptr<const LockedState<TasksState>> state_;
  ChangeStream changes_;
  std::weak_ptr<rt::Runtime> runtime_;
  std::shared_ptr<const void> user_;
};

}  // namespace zav::mirvan
