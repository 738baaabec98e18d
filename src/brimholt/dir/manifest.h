// DirManifest: the list of every object of a directory tree, stored as the
// content of one blob. Wire form: version byte, entry count, then per entry
// its path, a variant tag and the variant's fields (File: mode, encoded
// BlobRef; Dir: mode; Symlink: target), in the compact encoding.
//
// Immutable value types; the functions are pure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "brimholt/dir/dir_error.h"

namespace zav::brimholt {

inline constexpr uint8_t kDirManifestVersion = 1;

struct DirFileEntry {
  uint32_t mode = 0;
  std::vector<uint8_t> blob;  // an encoded BlobRef
  friend bool operator==(const DirFileEntry&, const DirFileEntry&) = default;
};
struct DirDirEntry {
  uint32_t mode = 0;
  friend bool operator==(const DirDirEntry&, const DirDirEntry&) = default;
};
struct DirSymlinkEntry {
  std::string target;
  friend bool operator==(const DirSymlinkEntry&, const DirSymlinkEntry&) = default;
};

struct DirEntryKind {
  using File = DirFileEntry;
  using Dir = DirDirEntry;
  using Symlink = DirSymlinkEntry;
  std::variant<File, Dir, Symlink> v;
  friend bool operator==(const DirEntryKind&, const DirEntryKind&) = default;
};

struct DirEntry {
  std::string path;
  DirEntryKind kind;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

struct DirManifest {
  uint8_t version = kDirManifestVersion;
  std::vector<DirEntry> entries;
  friend bool operator==(const DirManifest&, const DirManifest&) = default;
};

[[nodiscard]] std::vector<uint8_t> encode_manifest(const DirManifest& m);
// Fails with the compact decoder's text; bytes after the last entry are
// ignored.
[[nodiscard]] base::Result<DirManifest, std::string> decode_manifest(std::span<const uint8_t> bytes);

}  // namespace zav::brimholt
