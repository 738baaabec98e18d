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

void random_bytes(std::span<uint8_t> out, std::string_view failure_message) noexcept {
  auto source = g_getrandom.load(std::memory_order_acquire);
  std::size_t filled = 0;
  while (filled < out.size()) {
    std::size_t want = std::min(out.size() - filled, detail::kMaxGetrandomRequest);
    ssize_t got = source(out.data() + filled, want, 0);
    if (got < 0) {
      int err = errno;
      if (err == EINTR) continue;
      random_failure(failure_message, err);
    }
    // A zero-length answer to a non-empty request would loop for ever.
    if (got == 0) random_failure(failure_message, 0);
    filled += static_cast<std::size_t>(got);
  }
}

uint64_t random_u64(std::string_view failure_message) noexcept {
  uint8_t bytes[8];
  random_bytes(bytes, failure_message);
  uint64_t v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

}  // namespace zav::base
