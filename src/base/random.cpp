#include "base/random.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "base/detail/random_source.h"
#include "base/error.h"
#include "base/fs_error.h"

namespace zav::base {
namespace {

ssize_t system_getrandom(void* buf, std::size_t len, unsigned flags) {
  return ::getrandom(buf, len, flags);
}

std::atomic<detail::GetrandomFn> g_getrandom{&system_getrandom};

[[noreturn]] void random_failure(std::string_view message, int err) noexcept {
  std::string description = err != 0 ? os_error_text(err) : std::string("getrandom returned no bytes");
  std::string text(message);
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, description);
  fatal(text);
}

}  // namespace

namespace detail {
GetrandomFn replace_getrandom(GetrandomFn fn) noexcept {
  return g_getrandom.exchange(fn != nullptr ? fn : &system_getrandom);
}
}  // namespace detail

namespace {

// 0 when `out` is filled, else the failing call's errno (or 0 with
// `*failed` set for a zero-length answer, which would loop for ever).
int fill_random(std::span<uint8_t> out, bool* failed) noexcept {
  auto source = g_getrandom.load(std::memory_order_acquire);
  std::size_t filled = 0;
  *failed = false;
  while (filled < out.size()) {
    std::size_t want = std::min(out.size() - filled, detail::kMaxGetrandomRequest);
    ssize_t got = source(out.data() + filled, want, 0);
    if (got < 0) {
      int err = errno;
      if (err == EINTR) continue;
      *failed = true;
      return err;
    }
    if (got == 0) {
      *failed = true;
      return 0;
    }
    filled += static_cast<std::size_t>(got);
  }
  return 0;
}

}  // namespace

void random_bytes(std::span<uint8_t> out, std::string_view failure_message) noexcept {
  bool failed = false;
  const int err = fill_random(out, &failed);
  if (failed) random_failure(failure_message, err);
}

bool try_random_bytes(std::span<uint8_t> out) noexcept {
  bool failed = false;
  (void)fill_random(out, &failed);  // the cause does not matter to a caller with a fallback
  return !failed;
}

uint64_t random_u64(std::string_view failure_message) noexcept {
  uint8_t bytes[8];
  random_bytes(bytes, failure_message);
  uint64_t v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

}  // namespace zav::base
