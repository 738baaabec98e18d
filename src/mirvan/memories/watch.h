// MemoriesWatcher: a filter over an adapter's memory state plus a
// subscription to its changes, inert until `stream()` starts the watch. The
// watch re-evaluates the filter after every burst of processed events and
// publishes the result list whenever it differs from the last one sent
// (see same_memories). Without an order a watch sorts by id.
//
// Not thread-safe as an object; the stream it makes is confined to one
// consumer. Lists it yields may be held and passed between threads for any
// time: their records never change.
#pragma once

#include <memory>
#include <optional>

#include "mirvan/change_stream.h"
#include "mirvan/memories/query.h"
#include "mirvan/result_stream.h"

namespace zav::rt {
class Runtime;
}

namespace zav::mirvan {

using MemoriesStream = ResultStream<MemoryList>;

class MemoriesWatcher : public MemoriesFilterBuilder<MemoriesWatcher> {
 public:
  // `user` keeps the adapter open while the watch lives (see adapter.h).
  MemoriesWatcher(std::shared_ptr<const LockedState<MemoriesState>> state, ChangeStream changes,
                  std::weak_ptr<rt::Runtime> runtime, std::shared_ptr<const void> user = {})
      : state_(std::move(state)), changes_(std::move(changes)), runtime_(std::move(runtime)), user_(std::move(user)) {}

  // Starts the watch's task, on the calling thread's runtime or else on the
  // adapter's, and returns its stream; the first item is the current
  // result (an empty list included). Consumes the watcher.
  [[nodiscard]] MemoriesStream stream();

 private:
  friend class MemoriesAdapter;
  [[nodiscard]] MemoriesStream start(std::optional<MemoryList> skip_first_if_equal);

  std::shared_ptr<const LockedState<MemoriesState>> state_;
  ChangeStream changes_;
  std::weak_ptr<rt::Runtime> runtime_;
  std::shared_ptr<const void> user_;
};

}  // namespace zav::mirvan
