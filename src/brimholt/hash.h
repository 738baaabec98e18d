// Content hashes of blob storage: the plain 32-byte BLAKE3 digest of the
// bytes they name, and their lower-case hex text used in names and messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/blake3.h"

namespace zav::brimholt {

using BlobHash = base::Blake3Digest;

[[nodiscard]] inline BlobHash blob_hash(std::span<const uint8_t> data) noexcept {
  return base::blake3_hash(data);
}

// 64 lower-case hex digits, two per byte in byte order, high nibble first.
[[nodiscard]] std::string hex32(const BlobHash& hash);

}  // namespace zav::brimholt
