#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

namespace zav::base {
namespace fs = std::filesystem;

namespace {

// Removes a temporary file unless disarmed.
struct TempGuard {
  fs::path path;
  bool armed = true;
  ~TempGuard() {
    if (armed) ::unlink(path.c_str());  // best effort: the real error is already reported
  }
};

FsError policy_error(FsErrorKind kind, const fs::path& path, std::string detail) {
  FsError e;
  e.kind = kind;
  e.op = "open";
  e.path = path;
  e.detail = std::move(detail);
  return e;
}

std::string octal_mode(uint32_t mode) {
  char buf[16] = {'0'};
  auto r = std::to_chars(buf + 1, buf + sizeof buf, mode & 07777, 8);
  return std::string(buf, r.ptr);
}

// A symbolic link in the final component makes a no-follow open fail with
// ELOOP, which deeper link loops also give; lstat tells the two apart.
FsError nofollow_open_error(const char* op, const fs::path& path, int err) {
  struct ::stat st;
  if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    FsError e = policy_error(FsErrorKind::is_symlink, path, {});
    e.op = op;
    return e;
  }
  return FsError::from_errno(op, path, err);
}

Result<File, FsError> open_temp(const fs::path& target, const ReplaceOptions& o) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  if (!o.temp_path.empty()) {
    for (int attempt = 0;; ++attempt) {
      int fd = ::open(o.temp_path.c_str(), flags, o.mode);
      if (fd >= 0) return File(fd, o.temp_path);
      int err = errno;
      if (err == EEXIST && attempt == 0) {
        ::unlink(o.temp_path.c_str());  // a leftover of an earlier save; retried once below
        continue;
      }
      return fail(FsError::from_errno("create", o.temp_path, err));
    }
  }
  // A hidden sibling, unique within this process by the sequence number
  // and across processes by the pid.
  static std::atomic<uint64_t> seq{0};
  fs::path dir = target.parent_path();
  std::string base = "." + target.filename().string() + ".tmp." + std::to_string(::getpid()) + ".";
  for (int attempt = 0; attempt < 64; ++attempt) {
    fs::path p = dir / (base + std::to_string(seq.fetch_add(1, std::memory_order_relaxed)));
    int fd = ::open(p.c_str(), flags, o.mode);
    if (fd >= 0) return File(fd, std::move(p));
    if (errno != EEXIST) return fail(FsError::from_errno("create", p, errno));
  }
  return fail(FsError::from_errno("create", dir / base, EEXIST));
}

}  // namespace

Result<void, FsError> atomic_replace(const fs::path& target, std::span<const uint8_t> data,
                                     const ReplaceOptions& options) {
  auto temp = open_temp(target, options);
  if (!temp) return fail(std::move(temp.error()));
  File file = std::move(*temp);
  TempGuard guard{file.path()};
  if (options.exact_mode && ::fchmod(file.fd(), options.mode) != 0) {
    return fail(FsError::from_errno("fchmod", file.path(), errno));
  }
  if (auto r = file.write_all(data); !r) return r;
  if (auto r = file.sync(); !r) return r;
  if (auto r = file.close(); !r) return r;
  if (::rename(guard.path.c_str(), target.c_str()) != 0) {
    return fail(FsError::from_errno("rename", target, errno));
  }
  guard.armed = false;
  if (options.sync_dir) {
    fs::path dir = target.parent_path();
    return sync_dir(dir.empty() ? fs::path(".") : dir);
  }
  return {};
}

Result<void, FsError> atomic_replace(const fs::path& target, std::string_view data,
                                     const ReplaceOptions& options) {
  return atomic_replace(
      target, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), options);
}

Result<File, FsError> create_owner_only(const fs::path& path, CreateDisposition how) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  switch (how) {
    case CreateDisposition::create_new: flags |= O_EXCL; break;
    case CreateDisposition::truncate: flags |= O_TRUNC; break;
    case CreateDisposition::append: flags |= O_APPEND; break;
  }
  int fd = ::open(path.c_str(), flags, kOwnerOnlyFileMode);
  if (fd < 0) return fail(nofollow_open_error("create", path, errno));
  File file(fd, path);
  auto st = file.stat();
  if (!st) return fail(std::move(st.error()));
  if (st->type != FileType::regular) {
    return fail(policy_error(FsErrorKind::not_regular_file, path, {}));
  }
  if (st->mode != kOwnerOnlyFileMode && ::fchmod(fd, kOwnerOnlyFileMode) != 0) {
    return fail(FsError::from_errno("fchmod", path, errno));
  }
  return file;
}

Result<void, FsError> create_dirs(const fs::path& path, uint32_t mode, bool sync_parents) {
  struct ::stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  fs::path prefix;
  for (const fs::path& part : path) {
    fs::path parent = prefix;
    prefix /= part;
    if (part.empty() || prefix == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), mode) == 0) {
      if (sync_parents) {
        if (auto r = sync_dir(parent.empty() ? fs::path(".") : parent); !r) return r;
      }
      // Set the bits exactly, on the folder just made, not through a name
      // that could have been swapped for a link meanwhile.
      int fd = ::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return fail(FsError::from_errno("open", prefix, errno));
      int rc = ::fchmod(fd, mode);
      int err = errno;
      ::close(fd);
      if (rc != 0) return fail(FsError::from_errno("fchmod", prefix, err));
      continue;
    }
    int err = errno;
    if (err != EEXIST) return fail(FsError::from_errno("mkdir", prefix, err));
    if (::stat(prefix.c_str(), &st) != 0) return fail(FsError::from_errno("stat", prefix, errno));
    if (!S_ISDIR(st.st_mode)) return fail(FsError::from_errno("mkdir", prefix, ENOTDIR));
  }
  return {};
}

Result<void, FsError> sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(FsError::from_errno("open", dir, errno));
  File f(fd, dir);
  if (auto r = f.sync(); !r) return r;
  return f.close();
}

Result<OpenedFile, FsError> open_nofollow(const fs::path& path, OpenPolicy policy) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(nofollow_open_error("open", path, errno));
  File file(fd, path);
  auto st = file.stat();
  if (!st) return fail(std::move(st.error()));
  if (st->type != FileType::regular) {
    return fail(policy_error(FsErrorKind::not_regular_file, path, {}));
  }
  if (policy.require_owner && st->uid != ::geteuid()) {
    return fail(policy_error(FsErrorKind::wrong_owner, path,
                             "owned by uid " + std::to_string(st->uid) + ", expected " +
                                 std::to_string(::geteuid())));
  }
  if (policy.require_private && (st->mode & 077) != 0) {
    return fail(policy_error(FsErrorKind::too_permissive, path, "mode " + octal_mode(st->mode)));
  }
  return OpenedFile{std::move(file), *st};
}

Result<std::string, FsError> read_file(const fs::path& path, uint64_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(FsError::from_errno("open", path, errno));
  File file(fd, path);
  return file.read_to_end(max_bytes);
}

Result<std::string, FsError> read_file_nofollow(const fs::path& path, uint64_t max_bytes,
                                                OpenPolicy policy) {
  auto opened = open_nofollow(path, policy);
  if (!opened) return fail(std::move(opened.error()));
  return opened->file.read_to_end(max_bytes);
}

}  // namespace zav::base
