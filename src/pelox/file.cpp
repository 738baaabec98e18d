// The append path and skip of a log file.
#include "pelox/file.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/byte_io.h"
#include "base/clock.h"
#include "pelox/detail/file_inner.h"
#include "pelox/segment.h"

namespace zav::pelox {

namespace detail {

PeloxFileInner::PeloxFileInner(PeloxFileConfig c, zura::ChannelName n, HeapSegment segment)
    : config(std::move(c)), name(std::move(n)), state{std::move(segment), {}, {}, {}} {}

PeloxFileInner::~PeloxFileInner() {
  if (fsync_shutdown) fsync_shutdown->notify_one();
}

const std::shared_ptr<PeloxFileInner>& inner_of(const PeloxFile& file) { return file.inner_; }
PeloxFile file_of(std::shared_ptr<PeloxFileInner> inner) { return PeloxFile(std::move(inner)); }

}  // namespace detail

namespace {

using detail::FileState;
using detail::PeloxFileInner;

constexpr uint64_t sat_add(uint64_t a, uint64_t b) { return a > ~uint64_t{0} - b ? ~uint64_t{0} : a + b; }

PeloxError too_large(uint64_t size, uint64_t heap_len) {
  return PeloxError::payload_too_large(size, heap_len > kMaxHeapBytes ? 0 : kMaxHeapBytes - heap_len);
}

base::Result<std::optional<uint64_t>, PeloxError> append_batch_locked(PeloxFileInner& f, std::span<const base::Bytes> payloads,
                                                                      bool check, uint64_t expected) {
  FileState& st = f.state;
  const uint64_t ts = base::wall_now_ns();
  const uint64_t next = f.next_seq.load(std::memory_order_relaxed);
  if (check && next != expected) return base::fail(PeloxError::seq_mismatch(expected, next));
  uint64_t total = 0;
  for (const base::Bytes& p : payloads) total = sat_add(total, p.size());
  const uint64_t n = st.segment.len();
  if (sat_add(n, total) > kMaxHeapBytes) return base::fail(too_large(total, n));
  const uint64_t start = sat_add(n, st.segment.base_offset());
  const uint64_t end = sat_add(start, total);
  if (end >= kOffsetLimit) return base::fail(PeloxError::segment_offset_overflow(end));

  const uint64_t first = next;
  const size_t count = payloads.size();
  f.next_seq.store(first + count, std::memory_order_relaxed);
  std::vector<PeloxEntry> entries;
  entries.reserve(count);
  std::vector<std::span<const uint8_t>> parts;
  parts.reserve(count);
  for (const base::Bytes& p : payloads) parts.push_back(p.span());
  uint64_t offset = start;
  for (size_t i = 0; i < count; ++i) {
    const base::Bytes& p = payloads[i];
    entries.push_back(PeloxEntry::heap(first + i, static_cast<uint32_t>(offset), static_cast<uint32_t>(p.size()),
                                       payload_checksum(p.span())));
    offset += p.size();
  }

  if (f.disk) {
    std::vector<uint8_t> idx(count * kIndexRecordSize);
    std::vector<uint8_t> tsb(count * kTimestampSize);
    for (size_t i = 0; i < count; ++i) {
      entries[i].encode(std::span<uint8_t>(idx).subspan(i * kIndexRecordSize).first<kIndexRecordSize>());
      base::store_le(tsb.data() + i * kTimestampSize, ts);
    }
    if (auto r = f.disk->write_records(parts, idx, tsb, count); !r) {
      f.next_seq.store(first, std::memory_order_relaxed);
      return base::fail(std::move(r.error()));
    }
  }

  st.segment.append(parts, static_cast<size_t>(total));
  st.index.insert(st.index.end(), entries.begin(), entries.end());
  st.timestamps.insert(st.timestamps.end(), count, ts);
  if (!st.watchers.empty()) {
    for (size_t i = 0; i < count; ++i) detail::notify_watchers(st.watchers, PeloxEvent{payloads[i], entries[i]});
  }
  return std::optional<uint64_t>(first);
}

base::Result<std::optional<uint64_t>, PeloxError> append_batch_impl(PeloxFileInner& f, std::span<const base::Bytes> payloads,
                                                                    bool check, uint64_t expected) {
  if (f.closed.load(std::memory_order_acquire)) return base::fail(PeloxError::closed());
  if (payloads.empty()) return std::optional<uint64_t>();
  std::lock_guard lk(f.mu);
  // Checked again under the lock: once `close` has drained the tails, no
  // append may still land unseen by them or after its final fsync.
  if (f.closed.load(std::memory_order_relaxed)) return base::fail(PeloxError::closed());
  return append_batch_locked(f, payloads, check, expected);
}

}  // namespace

base::Result<uint64_t, PeloxError> PeloxFile::append(std::span<const uint8_t> payload) const {
  PeloxFileInner& f = *inner_;
  if (f.closed.load(std::memory_order_acquire)) return base::fail(PeloxError::closed());
  if (payload.size() > kMaxHeapBytes) {
    // Refused whatever the heap holds; not worth hashing first.
    std::lock_guard lk(f.mu);
    return base::fail(too_large(payload.size(), f.state.segment.len()));
  }
  const uint32_t checksum = payload_checksum(payload);
  const uint64_t ts = base::wall_now_ns();
  std::lock_guard lk(f.mu);
  if (f.closed.load(std::memory_order_relaxed)) return base::fail(PeloxError::closed());
  FileState& st = f.state;
  const uint64_t n = st.segment.len();
  if (sat_add(n, payload.size()) > kMaxHeapBytes) return base::fail(too_large(payload.size(), n));
  const uint64_t start = sat_add(n, st.segment.base_offset());
  if (start >= kOffsetLimit) return base::fail(PeloxError::segment_offset_overflow(start));

  const uint64_t seq = f.next_seq.load(std::memory_order_relaxed);
  f.next_seq.store(seq + 1, std::memory_order_relaxed);
  const PeloxEntry entry =
      PeloxEntry::heap(seq, static_cast<uint32_t>(start), static_cast<uint32_t>(payload.size()), checksum);
  if (f.disk) {
    std::array<uint8_t, kIndexRecordSize> idx;
    entry.encode(idx);
    std::array<uint8_t, kTimestampSize> tsb;
    base::store_le(tsb.data(), ts);
    const std::array<std::span<const uint8_t>, 1> dat = {payload};
    if (auto r = f.disk->write_records(dat, idx, tsb, 1); !r) {
      f.next_seq.store(seq, std::memory_order_relaxed);
      return base::fail(std::move(r.error()));
    }
  }
  const std::array<std::span<const uint8_t>, 1> part = {payload};
  st.segment.append(part, payload.size());
  st.index.push_back(entry);
  st.timestamps.push_back(ts);
  if (!st.watchers.empty()) detail::notify_watchers(st.watchers, PeloxEvent{base::Bytes::copy_from(payload), entry});
  return seq;
}

base::Result<std::optional<uint64_t>, PeloxError> PeloxFile::append_batch(std::span<const base::Bytes> payloads) const {
  return append_batch_impl(*inner_, payloads, false, 0);
}

base::Result<std::optional<uint64_t>, PeloxError> PeloxFile::append_batch_if_next_seq(
    uint64_t expected, std::span<const base::Bytes> payloads) const {
  return append_batch_impl(*inner_, payloads, true, expected);
}

uint64_t PeloxFile::next_seq() const {
  std::lock_guard lk(inner_->mu);
  return inner_->next_seq.load(std::memory_order_relaxed);
}

base::Result<void, PeloxError> PeloxFile::skip_to(uint64_t target) const {
  PeloxFileInner& f = *inner_;
  if (f.closed.load(std::memory_order_acquire)) return base::fail(PeloxError::closed());
  if (f.disk) return base::fail(PeloxError::channel("skip_to not supported on persistent files in v1"));
  std::lock_guard lk(f.mu);
  if (f.closed.load(std::memory_order_relaxed)) return base::fail(PeloxError::closed());
  if (f.next_seq.load(std::memory_order_relaxed) >= target) return {};
  FileState& st = f.state;
  const auto first_kept = std::lower_bound(st.index.begin(), st.index.end(), target,
                                           [](const PeloxEntry& e, uint64_t s) { return e.seq < s; });
  const auto i = static_cast<size_t>(first_kept - st.index.begin());
  if (i > 0) {
    uint64_t new_base = st.segment.base_offset() + st.segment.len();
    for (auto it = first_kept; it != st.index.end(); ++it) {
      if (!it->is_inline()) {
        new_base = it->payload_offset;
        break;
      }
    }
    st.index.erase(st.index.begin(), first_kept);
    st.timestamps.erase(st.timestamps.begin(), st.timestamps.begin() + static_cast<std::ptrdiff_t>(i));
    st.segment.evict_prefix_to(new_base);
  }
  f.next_seq.store(target, std::memory_order_relaxed);
  return {};
}

const zura::ChannelName& PeloxFile::name() const { return inner_->name; }
const PeloxFileConfig& PeloxFile::config() const { return inner_->config; }
bool PeloxFile::is_closed() const { return inner_->closed.load(std::memory_order_acquire); }
bool PeloxFile::is_persistent() const { return inner_->disk != nullptr; }

namespace detail {

base::Result<void, PeloxError> drop_oldest(PeloxFileInner& f, size_t k) {
  std::lock_guard lk(f.mu);
  FileState& st = f.state;
  k = std::min(k, st.index.size());
  if (k == 0) return {};
  uint64_t dat_base = st.segment.base_offset() + st.segment.len();
  for (size_t i = k; i < st.index.size(); ++i) {
    if (!st.index[i].is_inline()) {
      dat_base = st.index[i].payload_offset;
      break;
    }
  }
  std::vector<PeloxEntry> kept(st.index.begin() + static_cast<std::ptrdiff_t>(k), st.index.end());
  std::vector<uint64_t> kept_ts(st.timestamps.begin() + static_cast<std::ptrdiff_t>(k), st.timestamps.end());
  if (f.disk) {
    if (auto r = f.disk->compact_to(kept, dat_base, kept_ts); !r) return r;
    for (PeloxEntry& e : kept) {
      if (!e.is_inline()) e.payload_offset = e.payload_offset >= dat_base ? e.payload_offset - static_cast<uint32_t>(dat_base) : 0;
    }
  }
  st.index = std::move(kept);
  st.timestamps = std::move(kept_ts);
  st.segment.evict_prefix_to(dat_base);
  if (f.disk) st.segment.set_base_offset(0);
  return {};
}

}  // namespace detail

}  // namespace zav::pelox
