// File-system steps of the directory fetch, all relative to open directory
// descriptors and never following a symbolic link: a link planted inside
// the tree being built (or an alias the file system makes of two names)
// cannot lead a write, a creation or a removal outside it.
//
// Blocking; run on the blocking pool. Not thread-safe per descriptor.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>

#include "base/error.h"
#include "brimholt/dir/dir_error.h"

namespace zav::brimholt::dirfs {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The directory `path` itself, refused when it is a link.
[[nodiscard]] base::Result<Fd, DirError> open_dir(const std::string& path);
// The directory reached from `root` through `names`, each step refusing a
// link (ELOOP); with `create`, missing steps are made (0o777 less the
// umask) and counted in `*created`.
[[nodiscard]] base::Result<Fd, DirError> open_beneath(int root, std::span<const std::string> names, bool create,
                                                     uint64_t* created = nullptr);
// A new regular file `name` in `dir`; never an existing name or a link.
[[nodiscard]] base::Result<Fd, DirError> create_file(int dir, const std::string& name, mode_t mode);
[[nodiscard]] base::Result<void, DirError> write_all(int fd, std::span<const uint8_t> data);
// Removes `name` in `dir` and everything below it, without following
// links; best effort.
void remove_tree(int dir, const std::string& name);
// The process's file-creation mask.
[[nodiscard]] mode_t current_umask();

}  // namespace zav::brimholt::dirfs
