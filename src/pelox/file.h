// PeloxFile: one named append-only log of opaque payloads, each record with
// a seq, a 28-bit checksum and the wall-clock time of its append. A handle:
// copies share one log. Files come from `Pelox::open_file`.
//
// Safe for concurrent use. One mutex per file serialises appends, reads, tail
// registration and close; different files never contend. A persistent
// file mirrors every record on disk as it is appended; durability beyond the
// operating system's buffers comes from `sync`, `close` and the fsync policy.
// Tails never slow the writer: a subscriber a full buffer behind is cut off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "pelox/config.h"
#include "pelox/error.h"
#include "pelox/event.h"
#include "pelox/tail.h"
#include "rt/asio.h"

namespace zav::zura {
class ChannelName;
}

namespace zav::pelox {

class PeloxFile;

namespace detail {
struct PeloxFileInner;
[[nodiscard]] const std::shared_ptr<PeloxFileInner>& inner_of(const PeloxFile& file);
[[nodiscard]] PeloxFile file_of(std::shared_ptr<PeloxFileInner> inner);
}  // namespace detail

class PeloxFile {
 public:
  // Appends one record and returns its seq. Fails with `Closed`,
  // `PayloadTooLarge` (the heap would pass 3 GiB), `SegmentOffsetOverflow`
  // (its offset would not fit 32 bits) or `Io` (disk write, after rollback,
  // or a poisoned segment); a failed append changes nothing.
  [[nodiscard]] base::Result<uint64_t, PeloxError> append(std::span<const uint8_t> payload) const;
  // Appends the payloads as consecutive records, all or none; the seq of the
  // first, or none for an empty list. Tails see the caller's buffers.
  [[nodiscard]] base::Result<std::optional<uint64_t>, PeloxError> append_batch(
      std::span<const base::Bytes> payloads) const;
  // As `append_batch`, failing with `SeqMismatch` unless `next_seq` is
  // `expected` (not checked for an empty list).
  [[nodiscard]] base::Result<std::optional<uint64_t>, PeloxError> append_batch_if_next_seq(
      uint64_t expected, std::span<const base::Bytes> payloads) const;
  // The seq the next record will receive.
  [[nodiscard]] uint64_t next_seq() const;
  // Moves the start of a memory-only log to `target`, dropping every record
  // before it; the next record gets `target`. Refused on persistent files.
  [[nodiscard]] base::Result<void, PeloxError> skip_to(uint64_t target) const;

  // The retained records with start <= seq < end, in order; records whose
  // payload is gone or fails its checksum are left out.
  [[nodiscard]] std::vector<PeloxEvent> read_range(uint64_t start, uint64_t end) const;
  // Number of retained records.
  [[nodiscard]] size_t len() const;
  // A live subscription: the retained records from `from_seq`, then every
  // later one with seq >= `from_seq`, in order, without gap or duplicate.
  // Ends with `Lagged` when the start is gone or the backlog exceeds the
  // buffer, with `Closed` when the file is closed, and without an item when
  // the subscriber falls a full buffer behind.
  [[nodiscard]] TailReceiver tail(uint64_t from_seq = 0) const;

  // Ends the file: later appends fail with `Closed`, tails get `Closed` and
  // end, the fsync task stops, and a persistent file is fsynced (on the
  // blocking pool of the awaiting task's runtime); its error is returned but
  // the file is closed regardless. A second close does nothing. Every append
  // that succeeded before it is covered by its fsync. Must be awaited on a
  // runtime; the file must stay referenced until it completes (the awaited
  // task holds it).
  [[nodiscard]] rt::Task<base::Result<void, PeloxError>> close() const;
  // fsyncs a persistent file's three files on the blocking pool, whatever
  // the policy; success at once for a memory-only file. Covers every append
  // that returned before it was called.
  [[nodiscard]] rt::Task<base::Result<void, PeloxError>> sync() const;

  [[nodiscard]] const zura::ChannelName& name() const;
  [[nodiscard]] const PeloxFileConfig& config() const;
  [[nodiscard]] bool is_closed() const;
  [[nodiscard]] bool is_persistent() const;

  // Same underlying log.
  friend bool operator==(const PeloxFile& a, const PeloxFile& b) noexcept { return a.inner_ == b.inner_; }

 private:
  friend const std::shared_ptr<detail::PeloxFileInner>& detail::inner_of(const PeloxFile& file);
  friend PeloxFile detail::file_of(std::shared_ptr<detail::PeloxFileInner> inner);
  explicit PeloxFile(std::shared_ptr<detail::PeloxFileInner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<detail::PeloxFileInner> inner_;
};

}  // namespace zav::pelox
