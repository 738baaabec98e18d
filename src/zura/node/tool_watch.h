// ToolListWatch: the consumer's end of a live feed of changes to the tool
// list (see ZuraNode::watch_tools).
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "rt/mpsc.h"
#include "rt/task.h"
#include "zura/node/node_types.h"
#include "zura/node/tool_listing.h"

namespace zav::zura {

// The consumer's end of a tool watch: a bounded queue (256) of changes that
// one task fills. Dropping it ends the task promptly, idle or not. Confined
// to one owner.
class ToolListWatch {
 public:
  static constexpr size_t kCapacity = 256;

  ToolListWatch(ToolListWatch&&) noexcept = default;
  ToolListWatch& operator=(ToolListWatch&&) noexcept = default;
  ~ToolListWatch();

  // The next change; none once the task ended and the queue is drained.
  // Cancellation throws and leaves the queue as it was.
  [[nodiscard]] rt::Task<std::optional<ToolListChange>> next();
  // Never waits: none when nothing is queued.
  [[nodiscard]] std::optional<ToolListChange> try_next();

 private:
  friend struct ToolWatchAccess;
  ToolListWatch(rt::mpsc::Receiver<ToolListChange> rx, ShutdownSignal dropped)
      : rx_(std::move(rx)), dropped_(std::move(dropped)) {}
  rt::mpsc::Receiver<ToolListChange> rx_;
  ShutdownSignal dropped_;
};

}  // namespace zav::zura
