// FileLock: an exclusive advisory lock, flock(2) on the side file
// `<path>.lock` beside the data file `path`. Serialises holders in other
// processes and, because every acquisition opens its own descriptor,
// holders within this process too. The side file is created on first use
// (mode 0600 unless the caller picks another, narrowed by the umask), never
// written and never removed. Its open follows no symbolic link and is
// closed on exec.
//
// Released when the FileLock is destroyed (closing the descriptor), or by
// the OS when the process ends. Movable; confined to one task or strand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "base/file.h"
#include "base/fs_error.h"

namespace zav::base {

struct FileLockOptions {
  // Permission bits a newly created side file gets, narrowed by the umask.
  uint32_t create_mode = 0600;
};

class FileLock {
 public:
  // `<path>.lock`: the text of `path` with ".lock" appended.
  static std::filesystem::path lock_path_for(const std::filesystem::path& path);

  // Waits until the lock is granted.
  [[nodiscard]] static Result<FileLock, FsError> acquire(const std::filesystem::path& path,
                                                         FileLockOptions options = {});
  // nullopt at once when another descriptor holds the lock.
  [[nodiscard]] static Result<std::optional<FileLock>, FsError> try_acquire(
      const std::filesystem::path& path, FileLockOptions options = {});
  // Retries while the lock is held elsewhere, sleeping 1 ms, doubling to
  // 50 ms, until `timeout` has passed on the monotonic clock; nullopt then.
  // Blocks the calling thread: asynchronous code retries `try_acquire` on
  // its own timers instead.
  [[nodiscard]] static Result<std::optional<FileLock>, FsError> try_acquire_for(
      const std::filesystem::path& path, Duration timeout, FileLockOptions options = {});

  const std::filesystem::path& lock_path() const { return file_.path(); }
  // The side file's status (device and inode identify it).
  [[nodiscard]] Result<FileStat, FsError> stat() const { return file_.stat(); }

 private:
  explicit FileLock(File f) : file_(std::move(f)) {}
  File file_;
};

}  // namespace zav::base
