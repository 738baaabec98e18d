// DirError: the error of every directory store and fetch operation.
//
// Immutable value type.
#pragma once

#include <cstdint>
#include <string>

#include "brimholt/error.h"

namespace zav::brimholt {

enum class DirErrorKind : uint8_t {
  Io,           // "dir transfer io: {}"
  Blob,         // "dir transfer blob: {}"
  UnsafePath,   // "dir transfer: unsafe manifest path {quoted}"
  BadManifest,  // "dir transfer: bad manifest: {}"
};

struct DirError {
  DirErrorKind kind = DirErrorKind::Io;
  // Io: the system's message; UnsafePath: the offending text; BadManifest:
  // the detail.
  std::string text;
  BlobError blob{};  // Blob
  int os_error = 0;  // Io from the operating system, else 0

  static DirError io(std::string message) { return {DirErrorKind::Io, std::move(message), {}, 0}; }
  // "<description> (os error N)".
  static DirError from_errno(int err);
  static DirError from_blob(BlobError e) { return {DirErrorKind::Blob, {}, std::move(e), 0}; }
  static DirError unsafe_path(std::string text) { return {DirErrorKind::UnsafePath, std::move(text), {}, 0}; }
  static DirError bad_manifest(std::string detail) { return {DirErrorKind::BadManifest, std::move(detail), {}, 0}; }

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const DirError&, const DirError&) = default;
};

}  // namespace zav::brimholt
