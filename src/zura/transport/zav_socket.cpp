#include "zura/transport/zav_socket.h"

#include <linux/sock_diag.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "base/cache_padded.h"
#include "rt/bound.h"
#include "zura/transport/detail/send_batch.h"
#include "zura/transport/recv_buffer_pool.h"
#include "zura/transport/routed_header.h"

namespace zav::zura {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

socklen_t to_sockaddr(const base::SocketAddr& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(a.port);
  s->sin6_flowinfo = htonl(a.flowinfo);
  s->sin6_scope_id = a.scope_id;
  std::memcpy(&s->sin6_addr, a.ip.data(), 16);
  return sizeof(sockaddr_in6);
}

base::SocketAddr from_sockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> ip;
    std::memcpy(ip.data(), &s->sin6_addr, 16);
    return base::SocketAddr::v6(ip, ntohs(s->sin6_port), ntohl(s->sin6_flowinfo), s->sin6_scope_id);
  }
  const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
  std::array<uint8_t, 4> ip;
  std::memcpy(ip.data(), &s->sin_addr, 4);
  return base::SocketAddr::v4(ip, ntohs(s->sin_port));
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

int as_int(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// Counters bumped by every sender thread: each alone on its line.
struct CallCounters {
  base::CachePadded<std::atomic<uint64_t>> send_calls{0};
  base::CachePadded<std::atomic<uint64_t>> sent{0};
  base::CachePadded<std::atomic<uint64_t>> recv_calls{0};
  base::CachePadded<std::atomic<uint64_t>> received{0};
};

void bump(base::CachePadded<std::atomic<uint64_t>>& c, uint64_t n) { c.value.fetch_add(n, std::memory_order_relaxed); }

// The read side: the batch last read and how far it has been handed out.
// Slots handed out are replaced from the pool before the next read; the
// others stay armed. Everything below `mu` is guarded by it, held for a
// read or a hand-out and never across a wait: a connect begun before the
// receive loop started may still be reading while the loop does.
struct RecvBatch {
  explicit RecvBatch(std::shared_ptr<RecvBufferPool> p) : pool(std::move(p)) {}

  std::mutex mu;
  std::shared_ptr<RecvBufferPool> pool;
  std::array<std::shared_ptr<RecvSlot>, kRecvBatch> slots;
  std::array<mmsghdr, kRecvBatch> hdrs{};
  std::array<iovec, kRecvBatch> iov{};
  std::array<sockaddr_storage, kRecvBatch> names{};
  size_t count = 0;
  size_t next = 0;
  // The last read came back short: the queue was empty then, so the next
  // read waits for readiness first.
  bool drained = false;

  std::optional<Datagram> pop() {
    if (next >= count) return std::nullopt;
    const size_t i = next++;
    const size_t len = std::min<size_t>(hdrs[i].msg_len, kMaxDatagram);
    const std::span<const uint8_t> view(slots[i]->data, len);
    // The slot goes with the datagram; the next read arms a fresh one.
    return Datagram(base::Bytes::from_owner(std::move(slots[i]), view), from_sockaddr(names[i]));
  }

  void arm() {
    for (size_t i = 0; i < kRecvBatch; ++i) {
      if (!slots[i]) slots[i] = pool->take();
      iov[i] = iovec{slots[i]->data, kMaxDatagram};
      msghdr& h = hdrs[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &names[i];
      h.msg_namelen = sizeof names[i];
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      hdrs[i].msg_len = 0;
    }
  }
};

}  // namespace

// The socket on the runtime's reactor, which it keeps alive. Readiness
// waits start under the Bound's lock, so concurrent senders and the receiver
// never initiate on the socket at the same moment.
struct ZavSocket::Impl {
  rt::Bound<rt::asio::ip::udp::socket> socket;
  int fd;
  RecvBatch rx;
  CallCounters counters;
};

namespace {

class RuntimeStoppedCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zav-socket"; }
  std::string message(int) const override { return "the socket's runtime has stopped"; }
};

// Waits until the OS reports the socket ready in direction `w`. A stopped
// runtime or a cancelled wait is an error value, so no loop spins on it.
rt::Task<std::error_code> wait_ready(rt::Bound<rt::asio::ip::udp::socket>& s,
                                     rt::asio::socket_base::wait_type w) {
  auto [ec] = co_await s.async([w](auto& io, auto h) { io.async_wait(w, std::move(h)); });
  if (!ec) co_return std::error_code();
  if (s.closed()) co_return ZavSocket::runtime_stopped();
  if (ec == rt::asio::error::operation_aborted) co_return std::make_error_code(std::errc::operation_canceled);
  co_return std::error_code(ec.value(), std::system_category());
}

}  // namespace

std::error_code ZavSocket::runtime_stopped() noexcept {
  static const RuntimeStoppedCategory category;
  return {1, category};
}

ZavSocket::ZavSocket(std::unique_ptr<Impl> impl, base::SocketAddr local) noexcept
    : impl_(std::move(impl)), local_addr_(local) {}

ZavSocket::~ZavSocket() = default;

uint64_t ZavSocket::receive_drops() const noexcept {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(impl_->fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len <= SK_MEMINFO_DROPS * sizeof(uint32_t))
    return 0;
  return info[SK_MEMINFO_DROPS];
}

size_t ZavSocket::receive_buffer() const noexcept {
  int size = 0;
  socklen_t len = sizeof size;
  if (::getsockopt(impl_->fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0 || size < 0) return 0;
  return static_cast<size_t>(size);
}

rt::Task<base::Result<std::shared_ptr<ZavSocket>, std::error_code>> ZavSocket::with_config(
    base::SocketAddr bind_addr, size_t recv_buffer_size, size_t send_buffer_size) {
  const int family = bind_addr.is_v4() ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return base::fail(last_error());
  auto fail_closing = [fd] {
    std::error_code ec = last_error();
    ::close(fd);
    return base::fail(ec);
  };
  const int rcv = as_int(recv_buffer_size), snd = as_int(send_buffer_size), one = 1;
  // The plain options are capped by the system's limits; a process allowed
  // to pass them gets the size asked for, the others the capped size.
  const bool rcv_forced = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv) == 0;
  const bool snd_forced = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &snd, sizeof snd) == 0;
  if ((!rcv_forced && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0) ||
      (!snd_forced && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) != 0) ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    co_return fail_closing();
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) co_return fail_closing();
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(bind_addr, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) co_return fail_closing();
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) co_return fail_closing();
  const base::SocketAddr local = from_sockaddr(ss);

  auto runtime = rt::Runtime::current();
  if (!runtime) {
    ::close(fd);
    co_return base::fail(std::make_error_code(std::errc::operation_not_permitted));
  }
  // Twice a batch stays idle: the slots of one batch still held downstream
  // while the next is read.
  auto impl = std::unique_ptr<Impl>(new Impl{rt::Bound<rt::asio::ip::udp::socket>(runtime), fd,
                                             RecvBatch(RecvBufferPool::create(2 * kRecvBatch)), {}});
  boost::system::error_code ec;
  impl->socket.with([&](auto& io) {
    io.assign(family == AF_INET ? rt::asio::ip::udp::v4() : rt::asio::ip::udp::v6(), fd, ec);
  });
  if (ec) {
    ::close(fd);
    co_return base::fail(std::error_code(ec.value(), std::system_category()));
  }
  co_return std::shared_ptr<ZavSocket>(new ZavSocket(std::move(impl), local));
}

rt::Task<base::Result<size_t, std::error_code>> ZavSocket::send_to(std::span<const uint8_t> data,
                                                                   base::SocketAddr destination) {
  if (impl_->socket.closed()) co_return base::fail(runtime_stopped());
  sockaddr_storage ss;
  const socklen_t len = to_sockaddr(destination, ss);
  const int fd = impl_->fd;
  for (;;) {
    ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&ss), len);
    bump(impl_->counters.send_calls, 1);
    if (n >= 0) {
      bump(impl_->counters.sent, 1);
      co_return static_cast<size_t>(n);
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (!would_block(err)) co_return base::fail(std::error_code(err, std::system_category()));
    if (auto ec = co_await wait_ready(impl_->socket, rt::asio::socket_base::wait_write)) co_return base::fail(ec);
  }
}

base::Result<size_t, std::error_code> ZavSocket::try_send_to(std::span<const uint8_t> data,
                                                             const base::SocketAddr& destination) {
  if (impl_->socket.closed()) return base::fail(runtime_stopped());
  sockaddr_storage ss;
  const socklen_t len = to_sockaddr(destination, ss);
  for (;;) {
    ssize_t n = ::sendto(impl_->fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&ss), len);
    bump(impl_->counters.send_calls, 1);
    if (n >= 0) {
      bump(impl_->counters.sent, 1);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    return base::fail(std::error_code(errno, std::system_category()));
  }
}

rt::Task<size_t> ZavSocket::send_batch(std::span<const OutDatagram> out, std::span<std::error_code> errors) {
  for (auto& e : errors.first(out.size())) e.clear();
  if (impl_->socket.closed()) {
    for (auto& e : errors.first(out.size())) e = runtime_stopped();
    co_return 0;
  }
  const int fd = impl_->fd;
  size_t sent = 0;
  std::array<mmsghdr, detail::kMaxSendBatch> hdrs;
  std::array<iovec, detail::kMaxSendBatch> iov;
  std::array<sockaddr_storage, detail::kMaxSendBatch> names;
  for (size_t base = 0; base < out.size(); base += detail::kMaxSendBatch) {
    const size_t n = std::min(out.size() - base, detail::kMaxSendBatch);
    for (size_t i = 0; i < n; ++i) {
      const OutDatagram& d = out[base + i];
      iov[i] = iovec{const_cast<uint8_t*>(d.data.data()), d.data.size()};
      msghdr& h = hdrs[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &names[i];
      h.msg_namelen = to_sockaddr(d.destination, names[i]);
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
    }
    const std::span<mmsghdr> msgs(hdrs.data(), n);
    const std::span<std::error_code> errs = errors.subspan(base, n);
    size_t from = 0;
    for (;;) {
      auto p = detail::send_some(msgs, errs, from,
                                 [fd](mmsghdr* m, unsigned k) { return ::sendmmsg(fd, m, k, MSG_NOSIGNAL); });
      bump(impl_->counters.send_calls, p.calls);
      for (size_t i = from; i < p.next; ++i) {
        if (!errs[i]) ++sent;
      }
      from = p.next;
      if (!p.blocked) break;
      if (auto ec = co_await wait_ready(impl_->socket, rt::asio::socket_base::wait_write)) {
        for (auto& e : errors.subspan(base + from)) e = ec;
        bump(impl_->counters.sent, sent);
        co_return sent;
      }
    }
  }
  bump(impl_->counters.sent, sent);
  co_return sent;
}

rt::Task<base::Result<Datagram, std::error_code>> ZavSocket::recv_from() {
  if (impl_->socket.closed()) co_return base::fail(runtime_stopped());
  RecvBatch& rx = impl_->rx;
  const int fd = impl_->fd;
  for (;;) {
    bool wait = false;
    {
      std::lock_guard lock(rx.mu);
      if (auto d = rx.pop()) co_return std::move(*d);
      wait = rx.drained;
    }
    if (wait) {
      if (auto ec = co_await wait_ready(impl_->socket, rt::asio::socket_base::wait_read)) co_return base::fail(ec);
    }
    std::lock_guard lock(rx.mu);
    if (rx.next < rx.count) continue;  // another receiver read meanwhile
    rx.arm();
    const int n = ::recvmmsg(fd, rx.hdrs.data(), kRecvBatch, 0, nullptr);
    bump(impl_->counters.recv_calls, 1);
    if (n > 0) {
      bump(impl_->counters.received, static_cast<uint64_t>(n));
      rx.count = static_cast<size_t>(n);
      rx.next = 0;
      rx.drained = rx.count < kRecvBatch;
      co_return std::move(*rx.pop());
    }
    rx.count = rx.next = 0;
    const int err = n == 0 ? EAGAIN : errno;
    if (err == EINTR) continue;
    if (would_block(err)) {
      rx.drained = true;
      continue;
    }
    co_return base::fail(std::error_code(err, std::system_category()));
  }
}

std::optional<Datagram> ZavSocket::try_next() {
  std::lock_guard lock(impl_->rx.mu);
  return impl_->rx.pop();
}

SocketCalls ZavSocket::calls() const noexcept {
  const CallCounters& c = impl_->counters;
  return SocketCalls{c.send_calls.value.load(std::memory_order_relaxed), c.sent.value.load(std::memory_order_relaxed),
                     c.recv_calls.value.load(std::memory_order_relaxed),
                     c.received.value.load(std::memory_order_relaxed)};
}

}  // namespace zav::zura
