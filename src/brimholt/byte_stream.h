// BlobByteStream: an asynchronous stream of byte chunks, each item a chunk
// or a BlobError; the end of the stream is the end of the content.
//
// A stream is confined to one consumer at a time; it may move between
// threads. `next` yields nullopt at the end; cancelling it throws and leaves
// the stream usable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "brimholt/error.h"
#include "brimholt/task.h"

namespace zav::brimholt {

using BlobChunk = base::Result<base::Bytes, BlobError>;

class BlobByteStream {
 public:
  virtual ~BlobByteStream() = default;
  virtual Task<std::optional<BlobChunk>> next() = 0;
};

using BlobByteStreamBox = std::unique_ptr<BlobByteStream>;

// A stream over items known up front.
[[nodiscard]] BlobByteStreamBox stream_of(std::vector<BlobChunk> items);

// Gathers a stream into one buffer: an error item is returned as it comes;
// a chunk that would take the total past `cap` fails with
// "store_stream: accumulated {} bytes exceeds {} cap" (the bytes gathered
// before it, then the cap). A hint of 1 byte to 16 MiB is reserved up
// front; other hints reserve nothing.
Task<base::Result<base::Bytes, BlobError>> collect_stream(BlobByteStream& stream, std::optional<uint64_t> size_hint,
                                                          uint64_t cap);

}  // namespace zav::brimholt
