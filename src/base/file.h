// File: an owned file descriptor, closed on destruction, with the few
// operations the file helpers build on. Reads and writes retry on EINTR.
//
// Confined to one task or strand at a time; movable, not copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fs_error.h"

namespace zav::base {

enum class FileType { regular, directory, symlink, fifo, socket, char_device, block_device, other };

// What fstat reports, reduced to what callers check.
struct FileStat {
  FileType type = FileType::other;
  uint32_t mode = 0;  // permission bits, mode & 07777
  uint32_t uid = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t nlink = 0;
  uint64_t size = 0;
};

class File {
 public:
  File() = default;
  // Takes ownership of `fd`; `path` names the file in errors.
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Gives up ownership of the descriptor.
  int release();

  [[nodiscard]] Result<FileStat, FsError> stat() const;
  [[nodiscard]] Result<void, FsError> write_all(std::span<const uint8_t> data);
  [[nodiscard]] Result<void, FsError> write_all(std::string_view data);
  // Reads from the current position to the end; `too_large` as soon as
  // more than `max_bytes` arrive.
  [[nodiscard]] Result<std::string, FsError> read_to_end(uint64_t max_bytes);
  // fsync(2): data and metadata to stable storage.
  [[nodiscard]] Result<void, FsError> sync();
  // Closes now, reporting the error that close(2) may give for written data.
  [[nodiscard]] Result<void, FsError> close();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

FileType file_type_of_mode(uint32_t st_mode);

}  // namespace zav::base
