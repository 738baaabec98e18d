#include "brimholt/cdc.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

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

// The hash at a position depends only on the 64 bytes up to it (older ones
// are shifted out), so a block of the input splits into lanes rolled side
// by side: lane k > 0 is primed on the 64 bytes before its start, which
// gives it the hashes one pass from the start would have. Independent lanes
// keep the core busy where one lane waits on its own previous step. Blocks
// are short, so that the lanes past a cut waste little; the first cut of
// the lowest lane that has one is the cut one pass finds.
constexpr size_t kWindow = 64;
constexpr size_t kLaneBytes = 8192;
constexpr size_t kBlockBytes = 4 * kLaneBytes;

uint64_t primed(const uint8_t* start) {
  uint64_t w = 0;
  for (const uint8_t* b = start - kWindow; b < start; ++b) w = (w << 1) + detail::kGear[*b];
  return w;
}

size_t scan_lanes(const uint8_t* p, size_t i, size_t stop, uint64_t& h, uint64_t mask) {
  const auto& g = detail::kGear;
  // Lane 0 continues `h`, the hash just before the block; the others are
  // primed on bytes inside the block, all hashed since the search began.
  while (stop - i >= kBlockBytes) {
    const uint8_t* q0 = p + i;
    const uint8_t* q1 = q0 + kLaneBytes;
    const uint8_t* q2 = q1 + kLaneBytes;
    const uint8_t* q3 = q2 + kLaneBytes;
    uint64_t a = h, b = primed(q1), c = primed(q2), d = primed(q3);
    size_t t = 0;
    // Two steps a turn (kLaneBytes is even); a break leaves `t` at the step
    // that cut.
    for (; t < kLaneBytes; ++t) {
      a = (a << 1) + g[q0[t]];
      b = (b << 1) + g[q1[t]];
      c = (c << 1) + g[q2[t]];
      d = (d << 1) + g[q3[t]];
      if (__builtin_expect((a & mask) == 0, 0)) break;
      if (__builtin_expect((b & mask) == 0, 0)) break;
      if (__builtin_expect((c & mask) == 0, 0)) break;
      if (__builtin_expect((d & mask) == 0, 0)) break;
      ++t;
      a = (a << 1) + g[q0[t]];
      b = (b << 1) + g[q1[t]];
      c = (c << 1) + g[q2[t]];
      d = (d << 1) + g[q3[t]];
      if (__builtin_expect((a & mask) == 0, 0)) break;
      if (__builtin_expect((b & mask) == 0, 0)) break;
      if (__builtin_expect((c & mask) == 0, 0)) break;
      if (__builtin_expect((d & mask) == 0, 0)) break;
    }
    if (t < kLaneBytes) {
      // Rare: once per cut. Lanes below the lowest that hit finish alone.
      if ((a & mask) == 0) return i + t;
      const uint64_t hs[3] = {a, b, c};
      const int hit = (b & mask) == 0 ? 1 : (c & mask) == 0 ? 2 : 3;
      for (int k = 0; k < hit; ++k) {
        uint64_t x = hs[k];
        const size_t start = i + static_cast<size_t>(k) * kLaneBytes;
        const size_t at = scan(p, start + t + 1, start + kLaneBytes, x, mask);
        if (at < start + kLaneBytes) return at;
      }
      return i + static_cast<size_t>(hit) * kLaneBytes + t;
    }
    h = d;
    i += kBlockBytes;
  }
  return scan(p, i, stop, h, mask);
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
    const size_t i = scan_lanes(data.data(), state.pos, center, state.hash, masks.small);
    if (i < center) return i;
    state.pos = center;
  }
  const size_t i = scan_lanes(data.data(), state.pos, n, state.hash, masks.large);
  if (i < n) return i;
  state.pos = n;
  return n;
}

base::Result<std::vector<CdcChunk>, BlobError> cdc_chunk_and_hash(std::span<const uint8_t> data,
                                                                  const CdcParams& params) {
  if (auto v = params.validate(); !v) return base::fail(std::move(v.error()));
  const CdcMasks masks = cdc_masks(params.avg);
  std::vector<CdcChunk> out;
  // Never reallocated while the hashing thread reads it: no input has more
  // chunks than this (every chunk but the last is longer than `min`).
  out.reserve(data.size() / params.min + 1);
  auto cut_all = [&](auto&& published) {
    for (size_t pos = 0; pos < data.size();) {
      const size_t n = cdc_first_cut(data.subspan(pos), params, masks);
      out.push_back(CdcChunk{pos, static_cast<uint32_t>(n), {}});
      published(out.size());
      pos += n;
    }
  };
  auto hash_one = [&](size_t i) {
    out[i].hash = blob_hash(data.subspan(static_cast<size_t>(out[i].offset), out[i].size));
  };
  if (data.size() < 4 * size_t{params.max}) {
    cut_all([](size_t) {});
    for (size_t i = 0; i < out.size(); ++i) hash_one(i);
    return out;
  }
  // Chunks found so far and the next one to hash, shared with the helper;
  // a chunk's offset and size are written before it is counted as found.
  std::mutex mu;
  std::condition_variable cv;
  size_t found = 0, claimed = 0;
  bool cutting = true;
  // Takes the next chunk to hash, waiting for one while cuts are still
  // being found; none once every chunk is taken.
  auto claim = [&]() -> std::optional<size_t> {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return claimed < found || !cutting; });
    if (claimed == found) return std::nullopt;
    return claimed++;
  };
  std::thread helper;
  try {
    helper = std::thread([&] {
      while (auto i = claim()) hash_one(*i);
    });
  } catch (const std::system_error&) {
  }
  cut_all([&](size_t n) {
    {
      std::lock_guard lk(mu);
      found = n;
    }
    cv.notify_one();
  });
  {
    std::lock_guard lk(mu);
    cutting = false;
  }
  cv.notify_all();
  while (auto i = claim()) hash_one(*i);
  if (helper.joinable()) helper.join();
  return out;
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
