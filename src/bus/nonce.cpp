#include "bus/nonce.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/random.h"
#include "base/siphash.h"
#include "base/text_utf8.h"
#include "base/xxh3.h"
#include "bus/in_flight.h"
#include <fmt/format.h>

namespace zav::bus {
namespace {

void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t wall_ns_wrapping() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

uint64_t thread_hash() { return base::SipHasher13().write_u64(current_thread_number()).finish(); }

uint64_t finish_nonce(const std::array<uint8_t, 64>& record) {
  uint64_t n = base::xxh3_64(std::span<const uint8_t>(record));
  return n == 0 ? 1 : n;
}

uint64_t compute_process_nonce() {
  std::array<uint8_t, 64> r{};
  int local = 0;
  put_u64(&r[0], wall_ns_wrapping());
  put_u64(&r[8], static_cast<uint64_t>(::getpid()));
  put_u64(&r[16], reinterpret_cast<uintptr_t>(&local));
  put_u64(&r[24], thread_hash());
  auto mono = std::chrono::steady_clock::now().time_since_epoch().count();
  std::string text = fmt::format("Instant({})", mono);
  std::memcpy(&r[32], text.data(), std::min<size_t>(32, text.size()));
  return finish_nonce(r);
}

uint64_t fresh_nonce(uint64_t& thread_h, uint64_t& wall) {
  std::array<uint8_t, 64> r{};
  int local = 0;
  wall = wall_ns_wrapping();
  thread_h = thread_hash();
  auto mono = std::chrono::steady_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(mono);
  put_u64(&r[0], wall);
  put_u64(&r[8], static_cast<uint64_t>(::getpid()));
  put_u64(&r[16], reinterpret_cast<uintptr_t>(&local));
  put_u64(&r[24], thread_h);
  put_u64(&r[32], static_cast<uint64_t>(secs.count()));
  put_u64(&r[40], static_cast<uint64_t>((mono - secs).count()));
  put_u64(&r[48], base::SipHasher13({base::random_u64(), base::random_u64()}).write_u64(wall).finish());
  put_u64(&r[56], base::SipHasher13({base::random_u64(), base::random_u64()}).write_u64(wall).finish());
  return finish_nonce(r);
}

NonceFileError os_error(const char* what, const std::filesystem::path& p, int err) {
  return {fmt::format("{} {}: {}", what, display_path(p), std::strerror(err))};
}

}  // namespace

uint64_t batch_process_nonce() {
  static const uint64_t nonce = compute_process_nonce();
  return nonce;
}

std::string display_path(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

base::Result<PersistentProducerNonce, NonceFileError> PersistentProducerNonce::create_new(
    const std::filesystem::path& path) {
  uint64_t th = 0, wall = 0;
  uint64_t nonce = fresh_nonce(th, wall);
  std::filesystem::path tmp = path;
  tmp.replace_filename(fmt::format("{}.{}.{:x}.{}.{:x}.tmp", path.filename().native(), ::getpid(), th,
                                   wall, nonce));
  ::unlink(tmp.c_str());  // a stale temporary of the same name is of no use to anyone
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(os_error("create", tmp, errno));
  std::array<uint8_t, kNonceFileSize> bytes{};
  bytes[0] = kNonceFileVersion;
  put_u64(&bytes[1], nonce);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::fail(os_error("write", tmp, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail(os_error("fsync", tmp, err));
  }
  if (::close(fd) != 0) return base::fail(os_error("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::fail(os_error("rename", path, errno));
  return PersistentProducerNonce(path, nonce);
}

base::Result<uint64_t, NonceFileError> PersistentProducerNonce::load_or_create(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      auto created = create_new(path);
      if (!created) return base::fail(std::move(created.error()));
      return created->nonce();
    }
    return base::fail(os_error("open", path, errno));
  }
  // Only the size is needed to refuse a file of the wrong length; a large
  // file is not read at all.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail(os_error("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::fail(os_error("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  std::array<uint8_t, kNonceFileSize + 1> buf{};
  size_t got = 0;
  if (static_cast<uint64_t>(st.st_size) == kNonceFileSize) {
    while (got < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return base::fail(os_error("read", path, err));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
  } else {
    got = static_cast<size_t>(st.st_size);
  }
  ::close(fd);
  if (got != kNonceFileSize)
    return base::fail(NonceFileError{fmt::format("producer-nonce file at {} has length {} (expected {} for v1)",
                                                 display_path(path), got, kNonceFileSize)});
  if (buf[0] != kNonceFileVersion)
    return base::fail(NonceFileError{
        fmt::format("producer-nonce file at {} has unknown version byte 0x{:02x} (expected 0x{:02x} for v1)",
                    display_path(path), buf[0], kNonceFileVersion)});
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | buf[1 + i];
  return v;
}

}  // namespace zav::bus
