#include "brimholt/error.h"

#include <fmt/format.h>

#include "base/hex.h"

namespace zav::brimholt {

std::string hex32(const BlobHash& hash) { return base::hex::encode(hash); }

BlobError BlobError::hash_mismatch(const BlobHash& expected, const BlobHash& actual) {
  BlobError e{BlobErrorKind::HashMismatch, {}};
  e.expected = expected;
  e.actual = actual;
  return e;
}

BlobError BlobError::unsupported_version(uint8_t v) {
  BlobError e{BlobErrorKind::UnsupportedVersion, {}};
  e.version = v;
  return e;
}

BlobError BlobError::chunk_too_short(const BlobHash& chunk, uint64_t start, uint64_t end,
                                     uint64_t returned) {
  BlobError e{BlobErrorKind::ChunkTooShort, {}};
  e.chunk = chunk;
  e.start = start;
  e.end = end;
  e.returned = returned;
  return e;
}

std::string BlobError::to_string() const {
  switch (kind) {
    case BlobErrorKind::HashMismatch:
      return fmt::format("blob hash mismatch (expected {}, got {})", hex32(expected), hex32(actual));
    case BlobErrorKind::UnsupportedScheme: return "blob scheme not supported: " + text;
    case BlobErrorKind::NotFound: return "blob not found: " + text;
    case BlobErrorKind::Backend: return "blob backend error: " + text;
    case BlobErrorKind::Cancelled: return "blob fetch cancelled";
    case BlobErrorKind::UnsupportedVersion:
      return fmt::format("blob ref version {} not supported", version);
    case BlobErrorKind::Decode: return "blob ref decode failed: " + text;
    case BlobErrorKind::AdapterNotConfigured:
      return "blob adapter not configured: channel's PeloxFileConfig has no blob_adapter_id";
    case BlobErrorKind::AdapterNotRegistered: return "blob adapter \"" + text + "\" not registered";
    case BlobErrorKind::Unauthorized: return "blob op unauthorized: " + text;
    case BlobErrorKind::ChunkTooShort:
      return fmt::format("blob chunk {} too short: requested bytes [{}, {}); backend returned {} bytes",
                         hex32(chunk), start, end, returned);
  }
  return "blob backend error: " + text;
}

}  // namespace zav::brimholt
