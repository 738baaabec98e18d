#include "brimholt/dir/dir_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace zav::brimholt::dirfs {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A refused directory open, told apart when the name is a link: the
// system reports "not a directory" for a link opened as one.
DirError open_failure(int dir, const std::string& name, int err) {
  struct stat st {};
  if (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
  return DirError::from_errno(err);
}
}  // namespace

base::Result<Fd, DirError> open_dir(const std::string& path) {
  const int fd = ::open(path.c_str(), kDirFlags);
  if (fd < 0) return base::fail(DirError::from_errno(errno));
  return Fd(fd);
}

base::Result<Fd, DirError> open_beneath(int root, std::span<const std::string> names, bool create, uint64_t* created) {
  Fd cur(::dup(root));
  if (!cur) return base::fail(DirError::from_errno(errno));
  for (const auto& n : names) {
    int fd = ::openat(cur.get(), n.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), n.c_str(), 0777) == 0) {
        if (created) ++*created;
      } else if (errno != EEXIST) {
        return base::fail(DirError::from_errno(errno));
      }
      fd = ::openat(cur.get(), n.c_str(), kDirFlags);
    }
    if (fd < 0) return base::fail(open_failure(cur.get(), n, errno));
    cur = Fd(fd);
  }
  return cur;
}

base::Result<Fd, DirError> create_file(int dir, const std::string& name, mode_t mode) {
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::fail(DirError::from_errno(errno));
  return Fd(fd);
}

base::Result<void, DirError> write_all(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(DirError::from_errno(errno));
    }
    if (n == 0) return base::fail(DirError::io("failed to write whole buffer"));
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

void remove_tree(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  // A directory: emptied level by level from an explicit stack, each level
  // opened without following links, so depth costs no native stack.
  struct Level {
    Fd fd;
    std::string name;              // in the parent
    std::set<std::string> tried;   // subdirectories already descended into
  };
  std::vector<Level> stack;
  const int top = ::openat(dir, name.c_str(), kDirFlags);
  if (top < 0) return;
  stack.push_back({Fd(top), name, {}});
  while (!stack.empty()) {
    Level& lv = stack.back();
    DIR* d = ::fdopendir(::dup(lv.fd.get()));
    if (!d) {
      stack.pop_back();
      continue;
    }
    // The duplicate shares the level's offset, which an earlier pass moved.
    ::rewinddir(d);
    std::optional<std::string> descend;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (::unlinkat(lv.fd.get(), n.c_str(), 0) == 0) continue;
      if ((errno == EISDIR || errno == EPERM) && !lv.tried.contains(n)) {
        descend = n;
        break;
      }
    }
    ::closedir(d);
    if (descend) {
      lv.tried.insert(*descend);
      const int fd = ::openat(lv.fd.get(), descend->c_str(), kDirFlags);
      if (fd >= 0) {
        stack.push_back({Fd(fd), *descend, {}});
        continue;
      }
      // Not openable as a directory: nothing more can be done below it.
      (void)::unlinkat(lv.fd.get(), descend->c_str(), AT_REMOVEDIR);
    }
    const std::string done = lv.name;
    stack.pop_back();
    const int parent = stack.empty() ? dir : stack.back().fd.get();
    (void)::unlinkat(parent, done.c_str(), AT_REMOVEDIR);
  }
}

mode_t current_umask() {
  static std::mutex mu;
  std::lock_guard lk(mu);
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace zav::brimholt::dirfs
