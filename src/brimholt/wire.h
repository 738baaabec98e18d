// The constants of the blob wire forms (reference frames, tree nodes), used
// by both their encoders and decoders.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zav::brimholt {

// First four bytes of every reference frame: the u32 0xB3B2B1B0 little-endian.
inline constexpr uint32_t BLOB_REF_MAGIC = 0xB3B2B1B0;
inline constexpr std::array<uint8_t, 4> kBlobRefMagicBytes = {0xB0, 0xB1, 0xB2, 0xB3};
static_assert((uint32_t{kBlobRefMagicBytes[0]} | uint32_t{kBlobRefMagicBytes[1]} << 8 |
               uint32_t{kBlobRefMagicBytes[2]} << 16 | uint32_t{kBlobRefMagicBytes[3]} << 24) ==
              BLOB_REF_MAGIC);

inline constexpr uint8_t kSmallVersion = 1;
inline constexpr uint8_t kManifestVersion = 2;
inline constexpr uint8_t kTreeVersion = 3;
// The byte that opens a Manifest or Tree body.
inline constexpr uint8_t kBodyFormat = 1;

// Magic and version byte.
inline constexpr size_t kFrameHeaderBytes = 5;
// A Small frame: header, hash, u64 size, then the URI to the end of the frame.
inline constexpr size_t kSmallFixedBytes = kFrameHeaderBytes + 32 + 8;
static_assert(kSmallFixedBytes == 45);

inline constexpr uint64_t BLOB_CHUNK_SIZE_BYTES = 4'194'304;
static_assert(BLOB_CHUNK_SIZE_BYTES == uint64_t{4} << 20);
inline constexpr uint64_t MAX_BLOB_SIZE_BYTES = 17'179'869'184;
static_assert(MAX_BLOB_SIZE_BYTES == uint64_t{16} << 30);
inline constexpr uint64_t MAX_MANIFEST_CHUNKS = 8'192;
inline constexpr size_t MAX_MANIFEST_BODY_BYTES = 417'824;
inline constexpr size_t MAX_TREE_BODY_BYTES = 1'024;
inline constexpr uint64_t MAX_TREE_TOTAL_SIZE = 144'115'188'075'855'872;
static_assert(MAX_TREE_TOTAL_SIZE == uint64_t{1} << 57);
inline constexpr uint64_t TREE_FANOUT = 128;
inline constexpr uint8_t MAX_TREE_DEPTH = 4;
inline constexpr uint32_t MAX_TREE_CHUNK_BYTES = 16'777'216;
static_assert(MAX_TREE_CHUNK_BYTES == uint32_t{16} << 20);
inline constexpr size_t MAX_TREE_NODE_BYTES = 65'536;

// Encoding tags.
inline constexpr uint32_t kEncodingReplicated = 0;
inline constexpr uint32_t kEncodingReedSolomon = 1;

}  // namespace zav::brimholt
