#include "brimholt/cdc.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "brimholt/detail/cdc_tables.h"

namespace zav::brimholt {

namespace {

constexpr uint32_t kMinLo = 64, kMinHi = 1'048'576;
constexpr uint32_t kAvgLo = 256, kAvgHi = 4'194'304;
constexpr uint32_t kMaxLo = 1'024, kMaxHi = 16'777'216;

// Rolls the gear hash over p[i, stop) and returns the first position whose
// hash has none of `mask`'s bits set, or `stop`. Four positions per step,
// with one branch, for the same cuts as the byte-at-a-time loop.
size_t scan(const uint8_t* p, size_t i, size_t stop, uint64_t& h, uint64_t mask) {
  const auto& g = detail::kGear;
  while (i + 4 <= stop) {
    const uint64_t a = (h << 1) + g[p[i]];
    const uint64_t b = (a << 1) + g[p[i + 1]];
    const uint64_t c = (b << 1) + g[p[i + 2]];
    const uint64_t d = (c << 1) + g[p[i + 3]];
    if (__builtin_expect(((a & mask) == 0) | ((b & mask) == 0) | ((c & mask) == 0) | ((d & mask) == 0), 0)) {
      if ((a & mask) == 0) return i;
      if ((b & mask) == 0) return i + 1;
      if ((c & mask) == 0) return i + 2;
      return i + 3;
    }
    h = d;
    i += 4;
  }
  for (; i < stop; ++i) {
    h = (h << 1) + g[p[i]];
    if ((h & mask) == 0) return i;
  }
  return stop;
}

// log2(avg) rounded to the nearest integer, exactly: avg >= 2^(b + 1/2)
// exactly when avg^2 >= 2^(2b + 1).
unsigned rounded_log2(uint32_t avg) {
  unsigned b = 31 - static_cast<unsigned>(__builtin_clz(avg));
  const uint64_t sq = uint64_t{avg} * avg;
  if (sq >= (uint64_t{1} << (2 * b + 1))) ++b;
  return b;
}

}  // namespace

base::Result<void, BlobError> CdcParams::validate() const {
  if (min < kMinLo || min > kMinHi)
    return base::fail(BlobError::backend(fmt::format("CDC params: min {} outside [{}, {}]", min, kMinLo, kMinHi)));
  if (avg < kAvgLo || avg > kAvgHi)
    return base::fail(BlobError::backend(fmt::format("CDC params: avg {} outside [{}, {}]", avg, kAvgLo, kAvgHi)));
  if (max < kMaxLo || max > kMaxHi)
    return base::fail(BlobError::backend(fmt::format("CDC params: max {} outside [{}, {}]", max, kMaxLo, kMaxHi)));
  if (!(min < avg && avg < max))
    return base::fail(BlobError::backend(
        fmt::format("CDC params: must hold min < avg < max; got min={} avg={} max={}", min, avg, max)));
  return {};
}

CdcMasks cdc_masks(uint32_t avg, unsigned level) {
  const unsigned bits = rounded_log2(avg);
  return CdcMasks{detail::kMasks[bits + level - detail::kMinMaskBits],
                  detail::kMasks[bits - level - detail::kMinMaskBits]};
}

size_t cdc_first_cut(std::span<const uint8_t> data, const CdcParams& params, const CdcMasks& masks) {
  CdcScanState fresh;
  return cdc_cut_from(data, params, masks, fresh);
}

size_t cdc_cut_from(std::span<const uint8_t> data, const CdcParams& params, const CdcMasks& masks,
                    CdcScanState& state) {
  size_t n = data.size();
  if (n <= params.min) return n;
  n = std::min<size_t>(n, params.max);
  const size_t center = std::min<size_t>(params.avg, n);
  if (state.pos < params.min) state = CdcScanState{params.min, 0};
  if (state.pos < center) {
    const size_t i = scan(data.data(), state.pos, center, state.hash, masks.small);
    if (i < center) return i;
    state.pos = center;
  }
  const size_t i = scan(data.data(), state.pos, n, state.hash, masks.large);
  if (i < n) return i;
  state.pos = n;
  return n;
}

base::Result<CdcStreamChunker, BlobError> CdcStreamChunker::create(const CdcParams& params) {
  if (auto v = params.validate(); !v) return base::fail(std::move(v.error()));
  return CdcStreamChunker(params, cdc_masks(params.avg));
}

CdcStreamChunker::CdcStreamChunker(const CdcParams& params, const CdcMasks& masks)
    : params_(params),
      masks_(masks),
      storage_(std::make_shared_for_overwrite<uint8_t[]>(params.max)),
      capacity_(params.max) {}

void CdcStreamChunker::push(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > capacity_ - end_) {
    const size_t len = end_ - begin_;
    if (storage_.use_count() == 1 && len + bytes.size() <= capacity_) {
      // No emitted chunk holds the storage any more: move what is buffered
      // to the front and reuse it (fresh memory costs a page fault a page).
      // The fence pairs with the release of the last chunk's holder.
      std::atomic_thread_fence(std::memory_order_acquire);
      std::memmove(storage_.get(), storage_.get() + begin_, len);
    } else {
      // Fresh storage for what is still buffered: emitted chunks keep the
      // old one.
      const size_t cap = std::max<size_t>(params_.max, len + bytes.size());
      auto fresh = std::make_shared_for_overwrite<uint8_t[]>(cap);
      if (len != 0) std::memcpy(fresh.get(), storage_.get() + begin_, len);
      storage_ = std::move(fresh);
      capacity_ = cap;
    }
    begin_ = 0;
    end_ = len;
  }
  std::memcpy(storage_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
  if (inconclusive_at_ && buffered() >= rescan_due()) inconclusive_at_.reset();
}

uint64_t CdcStreamChunker::rescan_due() const {
  const uint64_t at = *inconclusive_at_;
  return at > std::numeric_limits<uint64_t>::max() - params_.min ? std::numeric_limits<uint64_t>::max()
                                                                 : at + params_.min;
}

size_t CdcStreamChunker::search() {
  ++searches_;
  return cdc_cut_from(pending(), params_, masks_, resume_);
}

base::Bytes CdcStreamChunker::split(size_t n) {
  base::Bytes chunk = base::Bytes::from_owner(storage_, {storage_.get() + begin_, n});
  begin_ += n;
  resume_ = {};
  return chunk;
}

std::optional<base::Bytes> CdcStreamChunker::try_next_chunk() {
  const size_t b = buffered();
  if (b == 0) return std::nullopt;
  if (inconclusive_at_ && b < rescan_due() && b < params_.max) return std::nullopt;
  const size_t n = search();
  if (n == params_.max || n < b) {
    inconclusive_at_.reset();
    return split(n);
  }
  inconclusive_at_ = b;
  return std::nullopt;
}

std::vector<base::Bytes> CdcStreamChunker::finalize() && {
  std::vector<base::Bytes> out;
  while (buffered() != 0) out.push_back(split(search()));
  return out;
}

}  // namespace zav::brimholt
