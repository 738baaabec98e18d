#include "brimholt/blob_ref.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/compact_reader.h"
#include "base/compact_writer.h"
#include "brimholt/chunking.h"
#include "brimholt/detail/codec.h"

namespace zav::brimholt {

namespace {

using base::compact::Reader;
using base::compact::Writer;
using base::CompactError;
template <class T>
using R = base::Result<T, BlobError>;

constexpr uint64_t kMinBytesPerManifestChunk = 32 + 1;

// Why `p[0..n)` is not UTF-8, worded as the decoder reports it: the length
// of the invalid sequence and where it starts, or an incomplete sequence at
// the end. Empty when it is valid.
std::string utf8_fault(const uint8_t* p, size_t n) {
  size_t i = 0;
  auto invalid = [&](size_t len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
  };
  auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };
  while (i < n) {
    uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return invalid(1);
    }
    if (i + 1 >= n) return incomplete();
    if (p[i + 1] < lo || p[i + 1] > hi) return invalid(1);
    for (size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete();
      if ((p[i + k] & 0xC0) != 0x80) return invalid(k);
    }
    i += width;
  }
  return {};
}

void write_header(std::vector<uint8_t>& out, uint8_t version) {
  out.insert(out.end(), kBlobRefMagicBytes.begin(), kBlobRefMagicBytes.end());
  out.push_back(version);
}

uint64_t read_u64_le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

R<void> check_tree_total(uint64_t total_size) {
  if (total_size > MAX_TREE_TOTAL_SIZE)
    return base::fail(BlobError::decode(
        fmt::format("tree total_size {} exceeds cap {}", total_size, MAX_TREE_TOTAL_SIZE)));
  return {};
}

R<void> check_tree_depth(uint8_t depth) {
  if (depth < 1 || depth > MAX_TREE_DEPTH)
    return base::fail(BlobError::decode(
        fmt::format("tree depth {} out of range 1..={}", depth, MAX_TREE_DEPTH)));
  return {};
}

R<BlobRef> decode_small(std::span<const uint8_t> frame) {
  if (frame.size() < kSmallFixedBytes)
    return base::fail(BlobError::decode(fmt::format(
        "small frame too short: {} bytes after version, need at least 40", frame.size() - 5)));
  BlobRef::Small s;
  std::memcpy(s.hash.data(), frame.data() + kFrameHeaderBytes, 32);
  s.size = read_u64_le(frame.data() + kFrameHeaderBytes + 32);
  if (s.size > MAX_BLOB_SIZE_BYTES)
    return base::fail(BlobError::decode(
        fmt::format("blob size {} exceeds cap {}", s.size, MAX_BLOB_SIZE_BYTES)));
  auto uri = frame.subspan(kSmallFixedBytes);
  if (auto fault = utf8_fault(uri.data(), uri.size()); !fault.empty())
    return base::fail(BlobError::decode("URI not UTF-8: " + fault));
  s.uri.assign(reinterpret_cast<const char*>(uri.data()), uri.size());
  return BlobRef(std::move(s));
}

struct ManifestBody {
  uint8_t format = 0;
  BlobRef::Manifest m;
};

// The fields both chunked bodies open with: format byte, URI, encoding.
base::Result<void, CompactError> parse_body_head(Reader& r, uint8_t& format, std::string& uri, Encoding& encoding) {
  auto f = r.u8();
  if (!f) return base::fail(f.error());
  format = *f;
  auto u = r.str();
  if (!u) return base::fail(u.error());
  uri = std::move(*u);
  auto enc = detail::read_encoding(r);
  if (!enc) return base::fail(enc.error());
  encoding = *enc;
  return {};
}

base::Result<ManifestBody, CompactError> parse_manifest(Reader& r) {
  ManifestBody out;
  if (auto head = parse_body_head(r, out.format, out.m.uri, out.m.encoding); !head) return base::fail(head.error());
  auto count = r.usize();
  if (!count) return base::fail(count.error());
  // The count is the peer's word: reserve only what the rest of the body
  // could hold.
  out.m.chunks.reserve(std::min<uint64_t>(*count, r.remaining() / kMinBytesPerManifestChunk));
  for (uint64_t i = 0; i < *count; ++i) {
    auto hash = r.fixed<32>();
    if (!hash) return base::fail(hash.error());
    auto size = r.u32();
    if (!size) return base::fail(size.error());
    out.m.chunks.push_back(ChunkRef{*hash, *size});
  }
  auto total = r.u64();
  if (!total) return base::fail(total.error());
  out.m.total_size = *total;
  return out;
}

R<BlobRef> decode_manifest(std::span<const uint8_t> body) {
  if (body.size() > MAX_MANIFEST_BODY_BYTES)
    return base::fail(BlobError::decode(fmt::format(
        "manifest body {} bytes exceeds legitimate upper bound {}", body.size(), MAX_MANIFEST_BODY_BYTES)));
  Reader r(body);
  auto parsed = parse_manifest(r);
  if (!parsed) return base::fail(detail::parse_failure("manifest body decode failed", parsed.error()));
  if (parsed->format != kBodyFormat) return base::fail(BlobError::unsupported_version(parsed->format));
  auto& m = parsed->m;
  if (m.chunks.empty()) return base::fail(BlobError::decode("manifest must carry at least one chunk"));
  if (m.chunks.size() > MAX_MANIFEST_CHUNKS)
    return base::fail(BlobError::decode(
        fmt::format("manifest chunk count {} exceeds cap {}", m.chunks.size(), MAX_MANIFEST_CHUNKS)));
  if (auto v = validate_chunk_sizes(m.chunks); !v) return base::fail(std::move(v.error()));
  uint64_t sum = 0;
  for (const auto& c : m.chunks) sum += c.size;
  if (sum != m.total_size)
    return base::fail(BlobError::decode(
        fmt::format("manifest total_size mismatch: declared {}, iterated {}", m.total_size, sum)));
  if (m.total_size > MAX_BLOB_SIZE_BYTES)
    return base::fail(BlobError::decode(
        fmt::format("manifest total_size {} exceeds cap {}", m.total_size, MAX_BLOB_SIZE_BYTES)));
  return BlobRef(std::move(m));
}

struct TreeBody {
  uint8_t format = 0;
  BlobRef::Tree t;
};

base::Result<TreeBody, CompactError> parse_tree(Reader& r) {
  TreeBody out;
  if (auto head = parse_body_head(r, out.format, out.t.uri, out.t.encoding); !head) return base::fail(head.error());
  auto root = r.fixed<32>();
  if (!root) return base::fail(root.error());
  out.t.root_hash = *root;
  auto total = r.u64();
  if (!total) return base::fail(total.error());
  out.t.total_size = *total;
  auto depth = r.u8();
  if (!depth) return base::fail(depth.error());
  out.t.depth = *depth;
  return out;
}

R<BlobRef> decode_tree(std::span<const uint8_t> body) {
  if (body.size() > MAX_TREE_BODY_BYTES)
    return base::fail(BlobError::decode(
        fmt::format("tree body {} bytes exceeds cap {}", body.size(), MAX_TREE_BODY_BYTES)));
  Reader r(body);
  auto parsed = parse_tree(r);
  if (!parsed) return base::fail(detail::parse_failure("tree body decode failed", parsed.error()));
  if (parsed->format != kBodyFormat) return base::fail(BlobError::unsupported_version(parsed->format));
  auto& t = parsed->t;
  if (t.total_size == 0)
    return base::fail(BlobError::decode("tree total_size must be > 0; empty payloads use BlobRef::Small"));
  if (auto v = check_tree_total(t.total_size); !v) return base::fail(std::move(v.error()));
  if (auto v = check_tree_depth(t.depth); !v) return base::fail(std::move(v.error()));
  uint64_t bound = 1;
  for (uint8_t d = 1; d < t.depth; ++d) bound *= TREE_FANOUT;
  if (t.total_size < bound)
    return base::fail(BlobError::decode(fmt::format(
        "tree depth {} requires total_size >= {} (TREE_FANOUT^(depth-1)); got {}", t.depth, bound,
        t.total_size)));
  return BlobRef(std::move(t));
}

}  // namespace

bool has_blob_ref_magic(std::span<const uint8_t> bytes) {
  return bytes.size() >= 4 && std::equal(kBlobRefMagicBytes.begin(), kBlobRefMagicBytes.end(), bytes.begin());
}

base::Result<BlobRef, BlobError> BlobRef::tree(std::string uri, Encoding encoding,
                                               const BlobHash& root_hash, uint64_t total_size,
                                               uint8_t depth) {
  if (total_size == 0)
    return base::fail(BlobError::decode("tree total_size must be > 0; use BlobRef::Small for empty payloads"));
  if (auto v = check_tree_total(total_size); !v) return base::fail(std::move(v.error()));
  if (auto v = check_tree_depth(depth); !v) return base::fail(std::move(v.error()));
  return BlobRef(Tree{std::move(uri), encoding, root_hash, total_size, depth});
}

uint8_t BlobRef::version() const {
  return std::visit([](const auto& v) { return v.version; }, v_);
}

const std::string& BlobRef::uri() const {
  return std::visit([](const auto& v) -> const std::string& { return v.uri; }, v_);
}

uint64_t BlobRef::content_size() const {
  if (auto s = as_small()) return s->size;
  if (auto m = as_manifest()) return m->total_size;
  return as_tree()->total_size;
}

std::optional<Encoding> BlobRef::encoding() const {
  if (auto m = as_manifest()) return m->encoding;
  if (auto t = as_tree()) return t->encoding;
  return std::nullopt;
}

std::vector<uint8_t> BlobRef::encode() const {
  std::vector<uint8_t> out;
  write_header(out, version());
  if (auto s = as_small()) {
    out.insert(out.end(), s->hash.begin(), s->hash.end());
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(s->size >> (8 * i)));
    out.insert(out.end(), s->uri.begin(), s->uri.end());
    return out;
  }
  Writer w(out);
  w.u8(kBodyFormat);
  if (auto m = as_manifest()) {
    w.str(m->uri);
    detail::write_encoding(w, m->encoding);
    w.usize(m->chunks.size());
    for (const auto& c : m->chunks) {
      w.fixed(c.hash);
      w.u32(c.size);
    }
    w.u64(m->total_size);
    return out;
  }
  const Tree& t = *as_tree();
  w.str(t.uri);
  detail::write_encoding(w, t.encoding);
  w.fixed(t.root_hash);
  w.u64(t.total_size);
  w.u8(t.depth);
  return out;
}

base::Result<std::optional<BlobRef>, BlobError> BlobRef::decode(std::span<const uint8_t> frame) {
  if (!has_blob_ref_magic(frame)) return std::optional<BlobRef>();
  if (frame.size() == 4)
    return base::fail(BlobError::decode(
        fmt::format("frame too short for version byte: {} bytes", frame.size())));
  R<BlobRef> r = base::fail(BlobError::unsupported_version(frame[4]));
  switch (frame[4]) {
    case kSmallVersion: r = decode_small(frame); break;
    case kManifestVersion: r = decode_manifest(frame.subspan(kFrameHeaderBytes)); break;
    case kTreeVersion: r = decode_tree(frame.subspan(kFrameHeaderBytes)); break;
    default: break;
  }
  if (!r) return base::fail(std::move(r.error()));
  return std::optional<BlobRef>(std::move(*r));
}

base::Result<void, BlobError> BlobRef::verify(std::span<const uint8_t> data) const {
  if (as_manifest())
    return base::fail(BlobError::decode("verify is undefined on a Manifest variant; verify chunks individually"));
  if (as_tree())
    return base::fail(BlobError::decode(
        "verify is undefined on a Tree variant; verify chunks individually via tree walk"));
  BlobHash actual = blob_hash(data);
  if (actual != as_small()->hash) return base::fail(BlobError::hash_mismatch(as_small()->hash, actual));
  return {};
}

}  // namespace zav::brimholt
