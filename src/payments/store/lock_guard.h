// LockGuard: the store lock of one data file, an exclusive advisory lock on
// the side file named by the data path with ".lock" appended. It holds the
// open descriptor of the side file and nothing else; dropping the guard
// closes it, which releases the lock. The side file is never removed.
//
// Movable; confined to one task or thread at a time.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"
#include "base/file_lock.h"
#include "payments/store/store_error.h"
#include "rt/asio.h"

namespace zav::payments {

// Side files are not owner-only: they hold nothing, and every process of
// the user that shares the data file must be able to lock it.
inline constexpr base::FileLockOptions kStoreLockOptions{0666};

class LockGuard {
 public:
  // Waits until the lock is granted: non-blocking attempts on the blocking
  // pool, sleeping 1 ms between them, doubling to at most 50 ms, without
  // end. Fails (Io, naming the lock path) only when the side file cannot be
  // made or opened or the lock call fails otherwise. Cancelling the wait
  // leaves nothing locked.
  [[nodiscard]] static rt::Task<base::Result<LockGuard, StoreError>> acquire(
      std::filesystem::path path);

  // One attempt, on the calling thread (which may block): nullopt when the
  // lock is held elsewhere. Creates the side file's folder when missing.
  [[nodiscard]] static base::Result<std::optional<LockGuard>, StoreError> try_acquire_now(
      const std::filesystem::path& path);

  // The side file's device and inode, for tests.
  [[nodiscard]] const std::filesystem::path& lock_path() const { return lock_.lock_path(); }

 private:
  explicit LockGuard(base::FileLock lock) : lock_(std::move(lock)) {}
  base::FileLock lock_;
};

}  // namespace zav::payments
