// DiskSegment: the on-disk half of a persistent log file. It owns the
// channel directory, knows the live generation, and holds two handles to
// each of that generation's "idx", "dat" and "ts": the append handles the
// append path writes through, and duplicates of them that fsyncs go
// through, so that an fsync never holds an append handle's lock.
//
// Shared by the log file and its background fsync task. Concurrency:
// - the append path, rollbacks and compaction run under the file's state
//   lock, which guards the three lengths, `live_gen` and the handles'
//   identity; compaction also holds all six handle locks while it swaps
//   generations;
// - `sync` may run at any time from any thread and takes only the clone
//   locks, each fsync holding one (the three run on their own threads);
// - the fsync counters are atomics; `poisoned` and the latched fsync
//   failure are sticky for the segment's life.
//
// Durability: "acknowledged" means there after a crash. A successful
// `sync` covers every record written before it; a failed fsync is latched
// (a later fsync could succeed over pages the kernel already dropped), so
// every later `sync` reports it and appends are refused until the channel
// is opened again from disk.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "pelox/entry.h"
#include "pelox/error.h"
#include "rt/notify.h"

namespace zav::zura {
class ChannelName;
}

namespace zav::pelox {

enum class SegmentFile : uint8_t { Idx = 0, Dat = 1, Ts = 2 };

inline constexpr std::string_view kPoisonedText =
    "pelox segment is poisoned (partial-write rollback could not restore on-disk state to match "
    "in-memory); close and re-open the channel to recover";

// What opening found on disk, to seed the in-memory file.
struct RecoveredState {
  std::vector<PeloxEntry> entries;
  // The live "dat", cut to what the records need; heap offsets index it.
  std::vector<uint8_t> payload;
  // One per entry, when they could be recovered.
  std::optional<std::vector<uint64_t>> timestamps;
};

class DiskSegment {
 public:
  struct Opened {
    std::shared_ptr<DiskSegment> segment;
    RecoveredState recovered;
  };

  // Opens (creating when new) the channel's directory under
  // `persistent_dir`, chooses the live generation, repairs torn tails,
  // verifies every record and recovers the timestamps. Blocking: run it on
  // the blocking pool. Every failure is `Io`; repairs made stay made.
  [[nodiscard]] static base::Result<Opened, PeloxError> open(const std::filesystem::path& persistent_dir,
                                                             const zura::ChannelName& name, uint64_t fsync_every_n,
                                                             uint64_t fsync_max_bytes);

  ~DiskSegment();
  DiskSegment(const DiskSegment&) = delete;
  DiskSegment& operator=(const DiskSegment&) = delete;

  // The append path's disk write: `dat` (the payloads, in order), then the
  // index records, then the timestamps, each through its append handle,
  // rolling back what was written when a later write fails. Then the fsync
  // accounting for `records` records. Under the file's state lock.
  [[nodiscard]] base::Result<void, PeloxError> write_records(std::span<const std::span<const uint8_t>> dat,
                                                             std::span<const uint8_t> idx,
                                                             std::span<const uint8_t> ts, uint64_t records);

  // fsyncs "dat", "idx" and "ts" through the clone handles, side by side;
  // a failure is reported for the first of them in that order. Blocking.
  [[nodiscard]] base::Result<void, PeloxError> sync();

  // Cuts the named file of the live generation to `len`; a failure poisons
  // the segment. Under the file's state lock.
  void rollback_truncate(SegmentFile file, uint64_t len);

  // Writes the retained records (offsets still relative to the live "dat",
  // payloads starting at `dat_base`) as the next generation, makes it live
  // through the manifest and deletes the old one. Under the file's state
  // lock; blocking. On failure the old generation stays live and nothing
  // changes.
  [[nodiscard]] base::Result<void, PeloxError> compact_to(std::span<const PeloxEntry> entries, uint64_t dat_base,
                                                          std::span<const uint64_t> timestamps);

  // Raised by the append path when an fsync threshold is reached.
  rt::Notify& fsync_notify() { return fsync_notify_; }

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] uint32_t live_gen() const { return live_gen_; }
  [[nodiscard]] uint64_t len(SegmentFile f) const { return lens_[static_cast<size_t>(f)]; }
  [[nodiscard]] bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // The first fsync failure, if any.
  [[nodiscard]] std::optional<PeloxError> fsync_failure() const;
  [[nodiscard]] uint64_t fsync_every_n() const { return fsync_every_n_; }
  [[nodiscard]] uint64_t fsync_max_bytes() const { return fsync_max_bytes_; }
  [[nodiscard]] uint64_t appends_since_fsync() const { return appends_since_fsync_.load(std::memory_order_relaxed); }
  [[nodiscard]] uint64_t bytes_since_fsync() const { return bytes_since_fsync_.load(std::memory_order_relaxed); }

 private:
  friend struct DiskSegmentTestAccess;

  struct Handle {
    std::mutex mu;
    base::File file;
  };
  // The three files of one generation, opened for reading and appending,
  // and their duplicates.
  struct Handles {
    std::array<base::File, 3> append;
    std::array<base::File, 3> clone;
    std::array<uint64_t, 3> lens{};
  };

  DiskSegment(std::filesystem::path dir, uint32_t live_gen, Handles handles, uint64_t every_n, uint64_t max_bytes);

  [[nodiscard]] static base::Result<Handles, PeloxError> open_handles(const std::filesystem::path& gen_dir);
  void account_fsync(uint64_t records, uint64_t bytes);
  void latch_fsync_failure(const PeloxError& e);

  const std::filesystem::path dir_;
  uint32_t live_gen_;
  std::array<Handle, 3> append_;
  std::array<Handle, 3> clone_;
  std::array<uint64_t, 3> lens_;
  const uint64_t fsync_every_n_;
  const uint64_t fsync_max_bytes_;
  std::atomic<uint64_t> appends_since_fsync_{0};
  std::atomic<uint64_t> bytes_since_fsync_{0};
  std::atomic<bool> poisoned_{false};
  std::atomic<bool> fsync_failed_{false};
  mutable std::mutex failure_mu_;
  std::optional<PeloxError> fsync_failure_;  // under failure_mu_
  rt::Notify fsync_notify_;
};

// Removes a generation directory and everything in it; errors are ignored.
void delete_generation(const std::filesystem::path& chan_dir, uint32_t gen);
// Deletes every generation but `live_gen`, then "manifest.tmp"; errors are
// ignored.
void sweep_orphan_generations(const std::filesystem::path& chan_dir, uint32_t live_gen);

}  // namespace zav::pelox
