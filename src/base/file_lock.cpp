#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace zav::base {
namespace fs = std::filesystem;

namespace {

// A link planted at the side file's name must not make us create or lock a
// file elsewhere, and a FIFO there must not hang the open.
Result<File, FsError> open_side_file(const fs::path& path, FileLockOptions options) {
  fs::path lp = FileLock::lock_path_for(path);
  int fd = ::open(lp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                  options.create_mode);
  if (fd < 0) {
    int err = errno;
    FsError e = FsError::from_errno("open", lp, err);
    if (err == ELOOP) e.kind = FsErrorKind::is_symlink;
    return fail(std::move(e));
  }
  File f(fd, std::move(lp));
  auto st = f.stat();
  if (!st) return fail(std::move(st.error()));
  if (st->type != FileType::regular) {
    FsError e;
    e.kind = FsErrorKind::not_regular_file;
    e.op = "open";
    e.path = f.path();
    return fail(std::move(e));
  }
  return f;
}

// true: locked; false: held elsewhere (only when non-blocking).
Result<bool, FsError> lock(const File& f, bool block) {
  for (;;) {
    if (::flock(f.fd(), LOCK_EX | (block ? 0 : LOCK_NB)) == 0) return true;
    if (errno == EINTR) continue;
    if (!block && errno == EWOULDBLOCK) return false;
    return fail(FsError::from_errno("flock", f.path(), errno));
  }
}

}  // namespace

fs::path FileLock::lock_path_for(const fs::path& path) {
  fs::path out = path;
  out += ".lock";
  return out;
}

Result<FileLock, FsError> FileLock::acquire(const fs::path& path, FileLockOptions options) {
  auto f = open_side_file(path, options);
  if (!f) return fail(std::move(f.error()));
  if (auto r = lock(*f, true); !r) return fail(std::move(r.error()));
  return FileLock(std::move(*f));
}

Result<std::optional<FileLock>, FsError> FileLock::try_acquire(const fs::path& path,
                                                                FileLockOptions options) {
  auto f = open_side_file(path, options);
  if (!f) return fail(std::move(f.error()));
  auto r = lock(*f, false);
  if (!r) return fail(std::move(r.error()));
  if (!*r) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(std::move(*f)));
}

Result<std::optional<FileLock>, FsError> FileLock::try_acquire_for(const fs::path& path,
                                                                    Duration timeout,
                                                                    FileLockOptions options) {
  using namespace std::chrono_literals;
  auto f = open_side_file(path, options);
  if (!f) return fail(std::move(f.error()));
  // steady_clock, not the replaceable clock: these sleeps are real.
  const auto start = std::chrono::steady_clock::now();
  const auto limit = timeout.to_chrono();
  std::chrono::nanoseconds delay = 1ms;
  for (;;) {
    auto r = lock(*f, false);
    if (!r) return fail(std::move(r.error()));
    if (*r) return std::optional<FileLock>(FileLock(std::move(*f)));
    auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= limit) return std::optional<FileLock>();
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(delay, limit - waited));
    delay = std::min<std::chrono::nanoseconds>(delay * 2, 50ms);
  }
}

}  // namespace zav::base
