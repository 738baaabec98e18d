// The background fsync task of a persistent file, chosen by its policy:
// a signal task woken by the append path's thresholds, an interval task
// (fixed delay between syncs), or both at once. The task holds the segment
// and its shutdown signal, not the file; it ends once the signal is raised
// (by `close` or the file's release). Each fsync runs on the blocking pool;
// its failure is latched in the segment, which reports it to every later
// `sync` and append.
#pragma once

#include <memory>

#include "pelox/config.h"

namespace zav::rt {
class Notify;
class Runtime;
}  // namespace zav::rt

namespace zav::pelox {

class DiskSegment;

// Starts the task `policy` asks for on `runtime` (detached) and returns its
// shutdown signal; null when the policy starts none.
[[nodiscard]] std::shared_ptr<rt::Notify> start_fsync_task(const std::shared_ptr<rt::Runtime>& runtime,
                                                           const FsyncPolicy& policy,
                                                           std::shared_ptr<DiskSegment> disk);

}  // namespace zav::pelox
