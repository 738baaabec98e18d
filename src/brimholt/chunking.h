// Fixed chunking of an in-memory payload into 4 MiB pieces, the manifest
// size rule, and the mapping of a byte range onto manifest chunks.
//
// Every function is pure. A `ChunkedPayload` views the caller's buffer,
// which must outlive it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "brimholt/blob_ref.h"
#include "brimholt/error.h"
#include "brimholt/hash.h"

namespace zav::brimholt {

struct PayloadChunk {
  BlobHash hash{};
  uint32_t size = 0;
  std::span<const uint8_t> data;
};

struct ChunkedPayload {
  // At most one chunk's worth, the empty payload included.
  struct Small {
    std::span<const uint8_t> data;
    BlobHash hash{};
  };
  struct Chunked {
    std::vector<PayloadChunk> chunks;
    uint64_t total_size = 0;
  };
  std::variant<Small, Chunked> value;

  // A Small reference, or a Replicated Manifest after the manifest checks.
  [[nodiscard]] base::Result<BlobRef, BlobError> into_blob_ref(std::string uri) &&;
};

[[nodiscard]] base::Result<ChunkedPayload, BlobError> chunk_payload(std::span<const uint8_t> data);

// Every chunk but the last exactly 4 MiB, the last 1 byte to 4 MiB.
[[nodiscard]] base::Result<void, BlobError> validate_chunk_sizes(std::span<const ChunkRef> chunks);

// The part of one manifest chunk a byte range touches, offsets from the
// chunk's start, end exclusive.
struct ChunkRangeRequest {
  uint64_t chunk_index = 0;
  uint32_t start_in_chunk = 0;
  uint32_t end_in_chunk = 0;
  friend bool operator==(const ChunkRangeRequest&, const ChunkRangeRequest&) = default;
};

[[nodiscard]] base::Result<std::vector<ChunkRangeRequest>, BlobError> byte_range_to_chunks(
    const BlobRef& ref, uint64_t start, uint64_t end);

}  // namespace zav::brimholt
