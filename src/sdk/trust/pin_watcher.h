// PinWatcher: the approved set of a pin file at one instant, then its
// changes, driven by file-change notification on the file's folder. A
// burst of events (the several of one save) costs one reload and yields at
// most one change; a change never has both lists empty.
//
// The notification thread (inotify, its own thread, woken by an eventfd
// when the watcher is dropped) only queues one-byte signals; `next` runs on
// the runtime. A queue overflow counts as a change (reload and diff); the
// folder going away or being moved ends the watch.
//
// The watch ends silently: `next` returning none is the end of the stream
// and never an error. Consumers that gate calls on consent therefore load
// the pins again for each gated call rather than trust a set cached from
// the stream.
//
// Confined to one owner; one `next` at a time. The watcher must outlive a
// `next` in progress (its caller awaits it at once).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "base/error.h"
#include "rt/mpsc.h"
#include "rt/task.h"
#include "sdk/capability_id.h"
#include "sdk/trust/pin_store.h"

namespace zav::sdk::trust {

enum class WatchSignal : uint8_t { Changed = 0, Failed = 1 };

struct PinChange {
  std::vector<CapabilityId> added;    // by display form, bytewise
  std::vector<CapabilityId> removed;
  friend bool operator==(const PinChange&, const PinChange&) = default;
};

using CapabilityIdSet = absl::flat_hash_set<CapabilityId>;

[[nodiscard]] PinChange diff_approved(const CapabilityIdSet& previous, const CapabilityIdSet& current);

// What one read of a folder's inotify events means for the file `name` in
// it: changed when an event names it or when events were lost (an overflow
// names nothing, so the file must be reloaded and diffed); ended when the
// folder's own watch `dir_wd` was removed, or the folder deleted or moved.
// A trailing partial event is ignored.
struct FolderEvents {
  bool changed = false;
  bool ended = false;
  friend bool operator==(const FolderEvents&, const FolderEvents&) = default;
};
[[nodiscard]] FolderEvents scan_folder_events(std::span<const char> events, int dir_wd, std::string_view name);

class FolderWatch;

class PinWatcher {
 public:
  // Registers the watch on the file's folder (creating it), then loads the
  // store, so a change between the two is never lost. Errors: Io naming the
  // folder ("pin watch: ..."), or the load's own.
  [[nodiscard]] static rt::Task<base::Result<std::pair<std::vector<CapabilityId>, std::unique_ptr<PinWatcher>>,
                                             PinStoreError>>
  snapshot_and_watch(std::filesystem::path path);
  [[nodiscard]] static rt::Task<base::Result<std::unique_ptr<PinWatcher>, PinStoreError>> watch(
      std::filesystem::path path);

  ~PinWatcher();
  PinWatcher(const PinWatcher&) = delete;
  PinWatcher& operator=(const PinWatcher&) = delete;

  // The next change, or none once the watch is over. A load that fails is
  // skipped and retried at the next event.
  [[nodiscard]] rt::Task<std::optional<PinChange>> next();
  // Takes every queued signal; whether one was Failed.
  bool drain_burst();

  // Reloads done by `next` so far.
  [[nodiscard]] uint64_t reloads() const { return reloads_.load(std::memory_order_relaxed); }

 private:
  PinWatcher(std::filesystem::path path, std::unique_ptr<FolderWatch> watch, rt::mpsc::Receiver<WatchSignal> signals);

  std::filesystem::path path_;
  std::unique_ptr<FolderWatch> watcher_;
  rt::mpsc::Receiver<WatchSignal> signals_;
  CapabilityIdSet last_approved_;
  std::atomic<uint64_t> reloads_{0};
};

}  // namespace zav::sdk::trust
