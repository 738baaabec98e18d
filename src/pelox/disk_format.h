// The on-disk layout of a persistent log and the small file primitives its
// writers and readers share.
//
// A channel s1/.../sn lives in persistent_dir/s1/.../sn, holding "manifest"
// (16 bytes naming the live generation), transiently "manifest.tmp", and one
// directory per generation, "v" and the generation as 10 zero-padded
// decimal digits, each holding "idx" (20-byte index records), "dat"
// (payload bytes back to back) and "ts" (one u64 nanosecond timestamp per
// index record). Everything is little-endian. Log data is user data:
// folders are created 0700 and files 0600.
//
// Manifest: "PELM", version 1, live_gen u32, three zero bytes, then the low
// 32 bits of XXH3-64 (seed 0) of bytes 0-11.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs_error.h"
#include "pelox/error.h"

namespace zav::zura {
class ChannelName;
}

namespace zav::pelox {

inline constexpr std::string_view kManifestName = "manifest";
inline constexpr std::string_view kManifestTmpName = "manifest.tmp";
inline constexpr std::string_view kIdxName = "idx";
inline constexpr std::string_view kDatName = "dat";
inline constexpr std::string_view kTsName = "ts";

inline constexpr size_t kManifestSize = 16;
inline constexpr std::array<uint8_t, 4> kManifestMagic = {'P', 'E', 'L', 'M'};
inline constexpr uint8_t kManifestVersion = 1;
inline constexpr size_t kManifestChecksumOffset = 12;
static_assert(kManifestChecksumOffset + 4 == kManifestSize);

inline constexpr uint32_t kDirMode = 0700;
inline constexpr uint32_t kFileMode = 0600;
inline constexpr uint32_t kMaxGeneration = 0xFFFFFFFF;

using Manifest = std::array<uint8_t, kManifestSize>;

// The channel directory of `name` under `persistent_dir`.
[[nodiscard]] std::filesystem::path channel_dir(const std::filesystem::path& persistent_dir,
                                                const zura::ChannelName& name);
// "v0000000007" for generation 7.
[[nodiscard]] std::string generation_dir_name(uint32_t gen);
[[nodiscard]] std::filesystem::path generation_dir(const std::filesystem::path& chan_dir, uint32_t gen);

[[nodiscard]] Manifest encode_manifest(uint32_t live_gen);
// The generation a manifest names, when its magic, version, reserved bytes
// and checksum hold and the generation is not 0. Completeness of that
// generation is the caller's to check.
[[nodiscard]] std::optional<uint32_t> decode_manifest(std::span<const uint8_t> bytes);

// The outcome of a manifest replacement whose rename landed.
struct ManifestWritten {
  // Whether the channel directory's fsync after the rename succeeded; if it
  // did not, the rename may not survive a power loss.
  bool dir_synced = false;
};
// Writes "manifest.tmp" (fsynced), renames it over "manifest", then fsyncs
// the channel directory (its failure reported in the result, not as an
// error). Errors are those of the steps up to the rename.
[[nodiscard]] base::Result<ManifestWritten, base::FsError> write_manifest_atomic(
    const std::filesystem::path& chan_dir, uint32_t gen);

[[nodiscard]] base::Result<void, base::FsError> fsync_dir(const std::filesystem::path& dir);

// A whole file; a file whose metadata cannot be read is empty.
[[nodiscard]] base::Result<std::vector<uint8_t>, PeloxError> read_payload(const std::filesystem::path& path);

// The first `n` timestamps of a ts file; none when the file's metadata cannot
// be read or it holds fewer than `n` whole values.
[[nodiscard]] base::Result<std::optional<std::vector<uint64_t>>, PeloxError> read_timestamps(
    const std::filesystem::path& path, uint64_t n);
// The same over bytes already read.
[[nodiscard]] std::optional<std::vector<uint64_t>> parse_timestamps(std::span<const uint8_t> bytes, uint64_t n);

// "idx", "dat" and "ts" of the generation all exist and are regular files.
[[nodiscard]] bool generation_is_complete(const std::filesystem::path& chan_dir, uint32_t gen);

// The generation directories present, newest first; a missing channel
// directory has none. Names that are not exactly "v" and 10 digits, that
// overflow 32 bits or are 0, and entries that are not directories are
// ignored.
[[nodiscard]] base::Result<std::vector<uint32_t>, base::FsError> enumerate_generations(
    const std::filesystem::path& chan_dir);

}  // namespace zav::pelox
