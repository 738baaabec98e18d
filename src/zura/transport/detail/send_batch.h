// The non-waiting core of a batched send: as many of a batch's prepared
// messages as the OS takes now, in as few `sendmmsg` calls as it allows.
// Kept apart from the socket so tests can drive it with a system call that
// sends short, fails one message or would block.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <system_error>

namespace zav::zura::detail {

// Messages per `sendmmsg` call; a larger batch takes several.
inline constexpr size_t kMaxSendBatch = 64;

struct SendProgress {
  size_t next = 0;       // the first message not yet handled
  bool blocked = false;  // the OS would block on `next`
  size_t calls = 0;      // system calls made
};

// Sends `msgs[from..]`. `sys(msgs, count)` behaves as `sendmmsg`: it yields
// how many leading messages went out, or -1 with errno. A short count means
// the next message failed or would block; the next call, starting there,
// tells which. A message the OS refuses gets its error in `errors` (same
// index) and is skipped; the rest still go. Stops at the first would-block.
template <class Sys>
SendProgress send_some(std::span<mmsghdr> msgs, std::span<std::error_code> errors, size_t from, Sys&& sys) {
  SendProgress p{from, false, 0};
  while (p.next < msgs.size()) {
    const size_t want = std::min(msgs.size() - p.next, kMaxSendBatch);
    ++p.calls;
    const int n = sys(msgs.data() + p.next, static_cast<unsigned>(want));
    if (n > 0) {
      p.next += static_cast<size_t>(n) < want ? static_cast<size_t>(n) : want;
      continue;
    }
    const int err = n == 0 ? EAGAIN : errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      p.blocked = true;
      return p;
    }
    errors[p.next] = std::error_code(err, std::system_category());
    ++p.next;
  }
  return p;
}

}  // namespace zav::zura::detail
