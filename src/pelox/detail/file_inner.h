// The state behind a PeloxFile handle, for the log's own code (the append,
// read and tail paths, close and sync, the manager, and the retention sweep
// of replication).
//
// Invariants of FileState, all under `mu`: `index` and `timestamps` have one
// element per retained record; seqs in `index` strictly increase and stay
// below `next_seq`; heap entries lie inside `segment` unless evicted (reads
// skip those).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pelox/config.h"
#include "pelox/disk.h"
#include "pelox/entry.h"
#include "pelox/file.h"
#include "pelox/segment.h"
#include "pelox/tail.h"
#include "rt/notify.h"
#include "zura/channel/channel_name.h"

namespace zav::pelox::detail {

struct TailWatcher {
  rt::mpsc::Sender<TailItem> sender;
  uint64_t from_seq = 0;
  // Set before `sender` goes when the subscriber is cut off (tail.h).
  std::shared_ptr<std::atomic<bool>> cut_off;
};

struct FileState {
  HeapSegment segment;
  std::vector<PeloxEntry> index;
  std::vector<uint64_t> timestamps;
  std::vector<TailWatcher> watchers;
};

struct PeloxFileInner {
  PeloxFileInner(PeloxFileConfig config, zura::ChannelName name, HeapSegment segment);
  // Raises `fsync_shutdown`, ending the file's fsync task; does not fsync.
  ~PeloxFileInner();

  const PeloxFileConfig config;
  const zura::ChannelName name;
  // Read and changed only under `mu`.
  std::atomic<uint64_t> next_seq{0};
  std::mutex mu;
  FileState state;  // under mu
  std::shared_ptr<DiskSegment> disk;
  std::shared_ptr<rt::Notify> fsync_shutdown;
  std::atomic<bool> closed{false};
};

// Offers `event` to every watcher whose start it reaches, dropping those
// whose subscriber is gone or a full buffer behind. Under `mu`.
void notify_watchers(std::vector<TailWatcher>& watchers, const PeloxEvent& event);

// Drops the `k` oldest retained records, compacting the disk mirror first
// when there is one (its offsets then start at 0 again). On a compaction
// failure nothing changes. Blocking; takes `mu`.
[[nodiscard]] base::Result<void, PeloxError> drop_oldest(PeloxFileInner& file, size_t k);

}  // namespace zav::pelox::detail
