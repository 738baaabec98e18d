#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zav::base {

FileType file_type_of_mode(uint32_t m) {
  switch (m & S_IFMT) {
    case S_IFREG: return FileType::regular;
    case S_IFDIR: return FileType::directory;
    case S_IFLNK: return FileType::symlink;
    case S_IFIFO: return FileType::fifo;
    case S_IFSOCK: return FileType::socket;
    case S_IFCHR: return FileType::char_device;
    case S_IFBLK: return FileType::block_device;
    default: return FileType::other;
  }
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);  // an error here has no one to go to
}

int File::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<FileStat, FsError> File::stat() const {
  struct ::stat st;
  if (::fstat(fd_, &st) != 0) return fail(FsError::from_errno("fstat", path_, errno));
  FileStat out;
  out.type = file_type_of_mode(st.st_mode);
  out.mode = st.st_mode & 07777;
  out.uid = st.st_uid;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.nlink = st.st_nlink;
  out.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  return out;
}

Result<void, FsError> File::write_all(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(FsError::from_errno("write", path_, errno));
    }
    if (n == 0) return fail(FsError::from_errno("write", path_, EIO));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, FsError> File::write_all(std::string_view data) {
  return write_all(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<std::string, FsError> File::read_to_end(uint64_t max_bytes) {
  std::string out;
  // Size the buffer from fstat when it can; the loop still reads to EOF,
  // since the file may grow or shrink meanwhile.
  struct ::stat st;
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
      FsError e;
      e.kind = FsErrorKind::too_large;
      e.op = "read";
      e.path = path_;
      e.detail = std::to_string(st.st_size) + " bytes, limit " + std::to_string(max_bytes);
      return fail(std::move(e));
    }
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(FsError::from_errno("read", path_, errno));
    }
    if (n == 0) return out;
    if (static_cast<uint64_t>(n) > max_bytes - out.size()) {
      FsError e;
      e.kind = FsErrorKind::too_large;
      e.op = "read";
      e.path = path_;
      e.detail = "more than " + std::to_string(max_bytes) + " bytes";
      return fail(std::move(e));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<void, FsError> File::sync() {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return fail(FsError::from_errno("fsync", path_, errno));
  }
  return {};
}

Result<void, FsError> File::close() {
  int fd = release();
  if (fd < 0) return {};
  // Linux releases the descriptor even when close reports EINTR: never retry.
  if (::close(fd) != 0 && errno != EINTR) return fail(FsError::from_errno("close", path_, errno));
  return {};
}

}  // namespace zav::base
