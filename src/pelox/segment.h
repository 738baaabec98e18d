// HeapSegment: the payload bytes of a log file's retained heap records, back
// to back in append order, and the offset of its first byte in the file's
// offset space.
//
// The buffer is either growable (owned by the segment alone) or frozen
// (shared with the events sliced from it, never written). Reading freezes it
// in place; the next write thaws it in place when no event from before is
// alive, and otherwise copies the retained bytes once. Whether events are
// alive is told exactly: all events of one frozen period share one lease,
// whose destruction (after the last event let go) clears a flag with release
// order that the thawing side reads with acquire order.
//
// Not thread-safe: confined to the holder of its file's state lock. Events
// sliced from it are safe to use and drop on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "pelox/entry.h"
#include "pelox/event.h"

namespace zav::pelox {

// The largest heap a file holds: 3 GiB.
inline constexpr uint64_t kMaxHeapBytes = 0xC0000000;
// Offsets are 32-bit.
inline constexpr uint64_t kOffsetLimit = uint64_t{1} << 32;

class HeapSegment {
 public:
  // Empty, growable, at base offset 0.
  HeapSegment();
  // Growable with `capacity` bytes reserved.
  [[nodiscard]] static HeapSegment with_capacity(size_t capacity);
  // Holds `bytes` (taken over, not copied) starting at `base_offset`.
  HeapSegment(std::vector<uint8_t> bytes, uint64_t base_offset);

  HeapSegment(HeapSegment&&) noexcept;
  HeapSegment& operator=(HeapSegment&&) noexcept;
  ~HeapSegment();

  [[nodiscard]] size_t len() const noexcept;
  [[nodiscard]] uint64_t base_offset() const noexcept { return base_offset_; }
  [[nodiscard]] bool is_frozen() const noexcept { return lease_ != nullptr; }
  // For a new offset space (the retention sweep of a persistent file).
  void set_base_offset(uint64_t base) noexcept { base_offset_ = base; }

  // The growable buffer, thawed or copied first when frozen.
  std::vector<uint8_t>& ensure_mut();
  // Appends the parts at the end of the growable buffer (after
  // `ensure_mut`). Memory is taken in large steps and faulted in ahead of
  // the writes, a few megabytes per system call instead of a page fault
  // per page.
  void append(std::span<const std::span<const uint8_t>> parts, size_t total);
  // Drops the bytes below `new_base` into a new, exactly sized buffer;
  // events keep the old one alive.
  void evict_prefix_to(uint64_t new_base);
  // Bytes [start, start + len) of the buffer as a shared view, freezing it.
  // The range must lie within the buffer.
  [[nodiscard]] base::Bytes share(size_t start, size_t len);

 private:
  struct Storage;
  struct Lease;

  std::shared_ptr<Storage> storage_;
  std::shared_ptr<const Lease> lease_;  // set while frozen
  uint64_t base_offset_ = 0;
};

// The event of `entry`, or nothing when its payload is not held (evicted or
// past the buffer) or fails its checksum. May freeze the segment.
[[nodiscard]] std::optional<PeloxEvent> materialize(const PeloxEntry& entry, HeapSegment& segment);

}  // namespace zav::pelox
