// Content-defined chunking: FastCDC in its 2020 form with the published gear
// table, normalisation level 2 for blobs, and a streaming wrapper that emits
// a chunk only once more bytes can no longer move its cut.
//
// CdcStreamChunker is confined to one owner. Emitted chunks share the
// chunker's storage without a copy and stay valid after it moves on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "brimholt/error.h"
#include "brimholt/hash.h"

namespace zav::brimholt {

struct CdcParams {
  uint32_t min = 0;
  uint32_t avg = 0;
  uint32_t max = 0;

  [[nodiscard]] base::Result<void, BlobError> validate() const;
  friend bool operator==(const CdcParams&, const CdcParams&) = default;
};

// The normalisation level blob storage uses.
inline constexpr unsigned kCdcNormalization = 2;

// The two masks of one parameter set: `small` (more bits, before the average
// size) and `large` (fewer bits, after it), for bits = log2(avg) rounded to
// the nearest integer plus and minus the level. `avg` must pass validation
// and the level be at most 3.
struct CdcMasks {
  uint64_t small = 0;
  uint64_t large = 0;
};
[[nodiscard]] CdcMasks cdc_masks(uint32_t avg, unsigned level = kCdcNormalization);

// The length of the first chunk of `data` (all of it when it holds at most
// `min` bytes; never more than `max`).
[[nodiscard]] size_t cdc_first_cut(std::span<const uint8_t> data, const CdcParams& params, const CdcMasks& masks);

// Where an undecided search stopped: the next position to hash and the
// rolling hash so far. A search continued from it finds the cut a search
// from the start would, as long as the bytes before `pos` are unchanged.
struct CdcScanState {
  size_t pos = 0;
  uint64_t hash = 0;
};
[[nodiscard]] size_t cdc_cut_from(std::span<const uint8_t> data, const CdcParams& params, const CdcMasks& masks,
                                  CdcScanState& state);

// One chunk of a whole input: where it starts, its length and its hash.
struct CdcChunk {
  uint64_t offset = 0;
  uint32_t size = 0;
  BlobHash hash{};
};

// Cuts the whole of `data` where the streaming chunker would and hashes
// every chunk. On inputs of several chunks the hashing runs on a second
// thread beside the search for the next cut (and this thread joins in once
// the cuts are found); otherwise, or when no thread can be had, in turn.
[[nodiscard]] base::Result<std::vector<CdcChunk>, BlobError> cdc_chunk_and_hash(std::span<const uint8_t> data,
                                                                               const CdcParams& params);

class CdcStreamChunker {
 public:
  [[nodiscard]] static base::Result<CdcStreamChunker, BlobError> create(const CdcParams& params);

  void push(std::span<const uint8_t> bytes);
  // The next chunk when its cut is already decided; call until it yields
  // nothing, then push more.
  [[nodiscard]] std::optional<base::Bytes> try_next_chunk();
  // Cuts everything still buffered, by the same rule.
  [[nodiscard]] std::vector<base::Bytes> finalize() &&;

  [[nodiscard]] size_t buffered() const { return end_ - begin_; }
  // How many cut searches ran: for tests of the no-rescan rule.
  [[nodiscard]] uint64_t searches() const { return searches_; }

 private:
  CdcStreamChunker(const CdcParams& params, const CdcMasks& masks);
  [[nodiscard]] std::span<const uint8_t> pending() const { return {storage_.get() + begin_, end_ - begin_}; }
  base::Bytes split(size_t n);
  size_t search();
  // The buffer length from which an undecided search is worth repeating.
  uint64_t rescan_due() const;

  CdcParams params_;
  CdcMasks masks_;
  // Pushed bytes live in storage_[begin_, end_); emitted chunks keep their
  // part of the storage alive, and nothing before end_ is written again
  // while any of them does.
  std::shared_ptr<uint8_t[]> storage_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::optional<uint64_t> inconclusive_at_;
  // Progress of the search over the current buffer start, so an undecided
  // prefix is not hashed again when the search repeats.
  CdcScanState resume_;
  uint64_t searches_ = 0;
};

}  // namespace zav::brimholt
