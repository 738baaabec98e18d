// File-system helpers over POSIX: durable whole-file replacement,
// owner-only creation, no-follow opens with owner and mode checks, capped
// whole-file reads and recursive directory creation.
//
// Opens that must not hang on a FIFO use O_NONBLOCK; they hand out only
// regular files, which ignore it.
//
// Every function is safe for concurrent use; concurrent replacements of
// one path each land whole, the last rename winning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/fs_error.h"

namespace zav::base {

inline constexpr uint32_t kOwnerOnlyFileMode = 0600;
inline constexpr uint32_t kOwnerOnlyDirMode = 0700;

struct ReplaceOptions {
  // Permission bits of the new file: set exactly when `exact_mode`, else
  // narrowed by the process umask as open(2) does.
  uint32_t mode = kOwnerOnlyFileMode;
  bool exact_mode = true;
  // Also fsync the folder after the rename, so that the rename itself
  // survives a crash.
  bool sync_dir = true;
  // Where to write first; must be in the target's folder. Empty: a unique
  // sibling name. An existing file of that name is replaced.
  std::filesystem::path temp_path;
};

// Writes `data` to a temporary file beside `target`, fsyncs it, renames it
// over `target` and (by default) fsyncs the folder. On any failure the
// temporary file is removed and `target` is left as it was. Errors name the
// temporary path for its creation, writes and fsync, the target for the
// rename and the folder for its fsync (the file is in place by then).
[[nodiscard]] Result<void, FsError> atomic_replace(const std::filesystem::path& target,
                                                   std::span<const uint8_t> data,
                                                   const ReplaceOptions& options = {});
[[nodiscard]] Result<void, FsError> atomic_replace(const std::filesystem::path& target,
                                                   std::string_view data,
                                                   const ReplaceOptions& options = {});

enum class CreateDisposition {
  create_new,  // fail (io, EEXIST) if the name exists
  truncate,    // create or empty an existing file
  append,      // create or keep an existing file, writes go to the end
};

// Opens `path` for writing with mode exactly 0600 whatever the umask,
// tightening an existing file's mode too. Does not follow a symbolic link
// in the final component and refuses anything but a regular file.
[[nodiscard]] Result<File, FsError> create_owner_only(const std::filesystem::path& path,
                                                      CreateDisposition how);

// Creates `path` and its missing ancestors, each new folder with exactly
// `mode` whatever the umask. Existing folders are left as they are; an
// existing non-folder fails (io, ENOTDIR). With `sync_parents`, the folder
// holding each new one is fsynced, so that the new entries survive a crash.
[[nodiscard]] Result<void, FsError> create_dirs(const std::filesystem::path& path,
                                                uint32_t mode = kOwnerOnlyDirMode,
                                                bool sync_parents = false);

// fsync of a folder, so that entries created or renamed in it are durable.
[[nodiscard]] Result<void, FsError> sync_dir(const std::filesystem::path& dir);

struct OpenPolicy {
  bool require_owner = false;    // owned by the effective user
  bool require_private = false;  // mode & 077 == 0
};

struct OpenedFile {
  File file;
  FileStat stat;
};

// Opens `path` read-only without following a symbolic link in its final
// component and without blocking on a FIFO or device, then checks with
// fstat of the open file (so a swap after the check cannot fool it) that it
// is a regular file and meets `policy`. Refusals: is_symlink,
// not_regular_file, wrong_owner, too_permissive.
[[nodiscard]] Result<OpenedFile, FsError> open_nofollow(const std::filesystem::path& path,
                                                        OpenPolicy policy = {});

// The whole file, refusing more than `max_bytes` (too_large).
[[nodiscard]] Result<std::string, FsError> read_file(const std::filesystem::path& path,
                                                     uint64_t max_bytes);
// The same through `open_nofollow` and its checks.
[[nodiscard]] Result<std::string, FsError> read_file_nofollow(const std::filesystem::path& path,
                                                              uint64_t max_bytes,
                                                              OpenPolicy policy = {});

}  // namespace zav::base
