#include "brimholt/chunking.h"

#include <fmt/format.h>

#include <algorithm>

namespace zav::brimholt {

base::Result<ChunkedPayload, BlobError> chunk_payload(std::span<const uint8_t> data) {
  const uint64_t n = data.size();
  if (n > MAX_BLOB_SIZE_BYTES)
    return base::fail(BlobError::decode(fmt::format("payload size {} exceeds cap {}", n, MAX_BLOB_SIZE_BYTES)));
  if (n <= BLOB_CHUNK_SIZE_BYTES) return ChunkedPayload{ChunkedPayload::Small{data, blob_hash(data)}};
  ChunkedPayload::Chunked out;
  out.total_size = n;
  out.chunks.reserve((n + BLOB_CHUNK_SIZE_BYTES - 1) / BLOB_CHUNK_SIZE_BYTES);
  for (uint64_t off = 0; off < n; off += BLOB_CHUNK_SIZE_BYTES) {
    auto piece = data.subspan(off, std::min(BLOB_CHUNK_SIZE_BYTES, n - off));
    out.chunks.push_back(PayloadChunk{blob_hash(piece), static_cast<uint32_t>(piece.size()), piece});
  }
  return ChunkedPayload{std::move(out)};
}

base::Result<BlobRef, BlobError> ChunkedPayload::into_blob_ref(std::string uri) && {
  if (auto s = std::get_if<Small>(&value)) return BlobRef::small(std::move(uri), s->hash, s->data.size());
  auto& c = std::get<Chunked>(value);
  if (c.chunks.empty()) return base::fail(BlobError::decode("manifest must carry at least one chunk"));
  if (c.chunks.size() > MAX_MANIFEST_CHUNKS)
    return base::fail(BlobError::decode(
        fmt::format("manifest chunk count {} exceeds cap {}", c.chunks.size(), MAX_MANIFEST_CHUNKS)));
  BlobRef::Manifest m;
  m.uri = std::move(uri);
  m.chunks.reserve(c.chunks.size());
  for (const auto& p : c.chunks) {
    m.chunks.push_back(ChunkRef{p.hash, p.size});
    m.total_size += p.size;
  }
  if (auto v = validate_chunk_sizes(m.chunks); !v) return base::fail(std::move(v.error()));
  if (m.total_size > MAX_BLOB_SIZE_BYTES)
    return base::fail(BlobError::decode(
        fmt::format("manifest total_size {} exceeds cap {}", m.total_size, MAX_BLOB_SIZE_BYTES)));
  return BlobRef(std::move(m));
}

base::Result<void, BlobError> validate_chunk_sizes(std::span<const ChunkRef> chunks) {
  for (size_t i = 0; i < chunks.size(); ++i) {
    const uint32_t size = chunks[i].size;
    if (i + 1 < chunks.size()) {
      if (size != BLOB_CHUNK_SIZE_BYTES)
        return base::fail(BlobError::decode(fmt::format(
            "manifest non-last chunk {} has size {} (expected {})", i, size, BLOB_CHUNK_SIZE_BYTES)));
    } else if (size == 0 || size > BLOB_CHUNK_SIZE_BYTES) {
      return base::fail(BlobError::decode(fmt::format(
          "manifest last chunk {} has size {} (expected 1..={})", i, size, BLOB_CHUNK_SIZE_BYTES)));
    }
  }
  return {};
}

base::Result<std::vector<ChunkRangeRequest>, BlobError> byte_range_to_chunks(const BlobRef& ref,
                                                                             uint64_t start,
                                                                             uint64_t end) {
  if (ref.as_small()) return base::fail(BlobError::decode("byte_range_to_chunks called on a Small BlobRef"));
  if (ref.as_tree())
    return base::fail(BlobError::decode(
        "byte_range_to_chunks called on a Tree BlobRef — use the tree-walker path instead"));
  const auto& m = *ref.as_manifest();
  if (start > end) return base::fail(BlobError::decode(fmt::format("range start {} > end {}", start, end)));
  if (end > m.total_size)
    return base::fail(BlobError::decode(fmt::format("range end {} exceeds total_size {}", end, m.total_size)));
  std::vector<ChunkRangeRequest> out;
  if (start == end || start >= m.total_size || m.chunks.empty()) return out;
  const uint64_t first = start / BLOB_CHUNK_SIZE_BYTES;
  const uint64_t last = std::min<uint64_t>((end - 1) / BLOB_CHUNK_SIZE_BYTES, m.chunks.size() - 1);
  if (first > last) return out;
  out.reserve(last - first + 1);
  for (uint64_t i = first; i <= last; ++i) {
    const uint64_t c = i * BLOB_CHUNK_SIZE_BYTES;
    ChunkRangeRequest q;
    q.chunk_index = i;
    q.start_in_chunk = start > c ? static_cast<uint32_t>(start - c) : 0;
    q.end_in_chunk = static_cast<uint32_t>(std::min<uint64_t>(m.chunks[i].size, end - c));
    out.push_back(q);
  }
  return out;
}

}  // namespace zav::brimholt
