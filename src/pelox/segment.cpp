#include "pelox/segment.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <span>
#include <utility>

namespace zav::pelox {

struct HeapSegment::Storage {
  std::vector<uint8_t> bytes;
  // Bytes from the start of `bytes` known to be faulted in.
  size_t populated = 0;
  // True from a freeze until the lease of that frozen period is gone.
  std::atomic<bool> leased{false};
};

// Shared by every event of one frozen period; its destruction means no such
// event is left.
struct HeapSegment::Lease {
  explicit Lease(std::shared_ptr<Storage> s) : storage(std::move(s)) {}
  ~Lease() { storage->leased.store(false, std::memory_order_release); }
  std::shared_ptr<Storage> storage;
};

HeapSegment::HeapSegment() : storage_(std::make_shared<Storage>()) {}

HeapSegment HeapSegment::with_capacity(size_t capacity) {
  HeapSegment s;
  s.storage_->bytes.reserve(capacity);
  return s;
}

HeapSegment::HeapSegment(std::vector<uint8_t> bytes, uint64_t base_offset)
    : storage_(std::make_shared<Storage>()), base_offset_(base_offset) {
  storage_->bytes = std::move(bytes);
}

HeapSegment::HeapSegment(HeapSegment&&) noexcept = default;
HeapSegment& HeapSegment::operator=(HeapSegment&&) noexcept = default;
HeapSegment::~HeapSegment() = default;

size_t HeapSegment::len() const noexcept { return storage_->bytes.size(); }

std::vector<uint8_t>& HeapSegment::ensure_mut() {
  if (!lease_) return storage_->bytes;
  // Dropping our share of the lease runs its destructor here when no event
  // holds it; otherwise the flag stays set until the last event goes.
  lease_.reset();
  if (storage_->leased.load(std::memory_order_acquire)) {
    auto copy = std::make_shared<Storage>();
    copy->bytes.reserve(storage_->bytes.size());
    copy->bytes.assign(storage_->bytes.begin(), storage_->bytes.end());
    storage_ = std::move(copy);  // the events' lease keeps the old storage
  }
  return storage_->bytes;
}

void HeapSegment::evict_prefix_to(uint64_t new_base) {
  if (new_base <= base_offset_) return;
  const std::vector<uint8_t>& old = storage_->bytes;
  const size_t drop = static_cast<size_t>(std::min<uint64_t>(old.size(), new_base - base_offset_));
  auto kept = std::make_shared<Storage>();
  if (drop < old.size()) {
    kept->bytes.reserve(old.size() - drop);
    kept->bytes.assign(old.begin() + static_cast<std::ptrdiff_t>(drop), old.end());
  }
  lease_.reset();
  storage_ = std::move(kept);
  base_offset_ += drop;
}

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Faults in whole pages of [begin, end) for writing in one call; without
// kernel support the pages fault in as they are written.
void populate(uint8_t* begin, uint8_t* end) {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
  const uintptr_t hi = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
  if (hi > lo) (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
}

constexpr size_t kPopulateAhead = size_t{4} << 20;
constexpr size_t kMinGrowth = size_t{64} << 10;

}  // namespace

void HeapSegment::append(std::span<const std::span<const uint8_t>> parts, size_t total) {
  std::vector<uint8_t>& buf = ensure_mut();
  Storage& s = *storage_;
  const size_t need = buf.size() + total;
  if (need > buf.capacity()) {
    // Grow by doubling into a buffer faulted in before the old bytes are
    // copied over.
    std::vector<uint8_t> bigger;
    bigger.reserve(std::max({need, buf.capacity() * 2, kMinGrowth}));
    s.populated = std::min(bigger.capacity(), need + kPopulateAhead);
    populate(bigger.data(), bigger.data() + s.populated);
    bigger.insert(bigger.end(), buf.begin(), buf.end());
    buf.swap(bigger);
  } else if (need > s.populated) {
    const size_t upto = std::min(buf.capacity(), need + kPopulateAhead);
    populate(buf.data() + s.populated, buf.data() + upto);
    s.populated = upto;
  }
  for (const auto& p : parts) buf.insert(buf.end(), p.begin(), p.end());
}

base::Bytes HeapSegment::share(size_t start, size_t len) {
  if (len == 0) return {};
  if (!lease_) {
    // No event of an earlier period is alive (ensure_mut ran, or nothing was
    // ever shared), so the flag is ours to set.
    storage_->leased.store(true, std::memory_order_relaxed);
    lease_ = std::make_shared<const Lease>(storage_);
  }
  return base::Bytes::from_owner(lease_, std::span(storage_->bytes).subspan(start, len));
}

std::optional<PeloxEvent> materialize(const PeloxEntry& entry, HeapSegment& segment) {
  base::Bytes payload;
  if (entry.is_inline()) {
    const auto bytes = entry.inline_bytes();
    payload = base::Bytes::copy_from(std::span<const uint8_t>(bytes));
  } else {
    if (entry.payload_offset < segment.base_offset()) return std::nullopt;
    const uint64_t start = entry.payload_offset - segment.base_offset();
    if (start + entry.payload_len > segment.len()) return std::nullopt;
    payload = segment.share(static_cast<size_t>(start), entry.payload_len);
  }
  if (payload_checksum(payload.span()) != entry.checksum()) return std::nullopt;
  return PeloxEvent{std::move(payload), entry};
}

}  // namespace zav::pelox
