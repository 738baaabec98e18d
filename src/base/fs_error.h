// FsError: the error family of the file helpers. It names the operation,
// the path and, for operating-system failures, the error code.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace zav::base {

enum class FsErrorKind {
  io,                // the operating system refused; `code` says why
  not_found,         // ENOENT
  is_symlink,        // a no-follow open met a symbolic link
  not_regular_file,  // a directory, FIFO, socket or device
  wrong_owner,       // not owned by the effective user
  too_permissive,    // group or other permission bits set
  too_large,         // longer than the caller's size cap
};

// "I/O error", "not found", "is a symlink", "not a regular file",
// "wrong owner", "too permissive mode", "file too large".
std::string_view fs_error_kind_text(FsErrorKind kind);

// The operating system's text for `err` followed by " (os error N)".
std::string os_error_text(int err);

struct FsError {
  FsErrorKind kind = FsErrorKind::io;
  const char* op = "";  // the failed step: "open", "fsync", "rename", ...
  std::filesystem::path path;
  std::error_code code;  // set for io and not_found
  std::string detail;    // owner and mode facts for the policy kinds

  // From errno: ENOENT gives not_found, anything else io.
  static FsError from_errno(const char* op, std::filesystem::path path, int err);

  // "<op> <path>: <os text>" for io and not_found; for the other kinds
  // "<kind text>: <path>", then " (<detail>)" when there is one.
  std::string to_string() const;
};

}  // namespace zav::base
