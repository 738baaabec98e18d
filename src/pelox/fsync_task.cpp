#include "pelox/fsync_task.h"

#include <utility>

#include "pelox/disk.h"
#include "rt/notify.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/time.h"

namespace zav::pelox {

namespace {

rt::Task<void> sync_once(std::shared_ptr<DiskSegment> disk) {
  auto job = rt::spawn_blocking([disk] {
    (void)disk->sync();  // a failure is latched in the segment for sync and append to report
  });
  (void)co_await job.join();  // only a runtime shutting down makes the join fail
}

rt::Task<void> signal_task(std::shared_ptr<DiskSegment> disk, std::shared_ptr<rt::Notify> shutdown) {
  for (;;) {
    auto woke = co_await rt::race(shutdown->notified(), disk->fsync_notify().notified());
    if (woke.index() == 0) co_return;
    co_await sync_once(disk);
  }
}

rt::Task<void> interval_task(std::shared_ptr<DiskSegment> disk, std::shared_ptr<rt::Notify> shutdown,
                             base::Duration period) {
  for (;;) {
    auto woke = co_await rt::race(shutdown->notified(), rt::sleep(period));
    if (woke.index() == 0) co_return;
    co_await sync_once(disk);
  }
}

rt::Task<void> combined_task(std::shared_ptr<DiskSegment> disk, std::shared_ptr<rt::Notify> shutdown,
                             base::Duration period) {
  for (;;) {
    // A sync for either reason starts the period afresh.
    auto woke = co_await rt::race(shutdown->notified(), disk->fsync_notify().notified(), rt::sleep(period));
    if (woke.index() == 0) co_return;
    co_await sync_once(disk);
  }
}

}  // namespace

std::shared_ptr<rt::Notify> start_fsync_task(const std::shared_ptr<rt::Runtime>& runtime, const FsyncPolicy& policy,
                                             std::shared_ptr<DiskSegment> disk) {
  using Kind = FsyncPolicy::Kind;
  auto shutdown = std::make_shared<rt::Notify>();
  switch (policy.kind) {
    case Kind::Never: return nullptr;
    case Kind::EveryN: rt::spawn(runtime, signal_task(std::move(disk), shutdown)).detach(); break;
    case Kind::Interval:
      if (policy.interval.is_zero()) return nullptr;
      rt::spawn(runtime, interval_task(std::move(disk), shutdown, policy.interval)).detach();
      break;
    case Kind::IntervalOrBytes:
      if (!policy.interval.is_zero()) {
        rt::spawn(runtime, combined_task(std::move(disk), shutdown, policy.interval)).detach();
      } else if (policy.max_bytes != 0) {
        rt::spawn(runtime, signal_task(std::move(disk), shutdown)).detach();
      } else {
        return nullptr;
      }
      break;
  }
  return shutdown;
}

}  // namespace zav::pelox
