#include "zura/transport/zav_socket.h"

#include <linux/sock_diag.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <climits>
#include <cstring>
#include <string>

#include "rt/bound.h"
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

}  // namespace

// The socket on the runtime's reactor, which it keeps alive. Readiness
// waits start under the Bound's lock, so concurrent senders and the receiver
// never initiate on the socket at the same moment.
struct ZavSocket::Impl {
  rt::Bound<rt::asio::ip::udp::socket> socket;
  int fd;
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
    : impl_(std::move(impl)), local_addr_(local) {
  recv_buf_.reserve(kMaxDatagram);
}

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
  auto impl = std::unique_ptr<Impl>(new Impl{rt::Bound<rt::asio::ip::udp::socket>(runtime), fd});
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
    if (n >= 0) co_return static_cast<size_t>(n);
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
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return base::fail(std::error_code(errno, std::system_category()));
  }
}

rt::Task<base::Result<Datagram, std::error_code>> ZavSocket::recv_into(std::vector<uint8_t>& buf) {
  if (impl_->socket.closed()) co_return base::fail(runtime_stopped());
  buf.resize(std::max(buf.capacity(), kMaxDatagram));
  const int fd = impl_->fd;
  for (;;) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      // The buffer stays with the receiver for the next datagram.
      co_return Datagram(base::Bytes::copy_from(std::span(buf.data(), static_cast<size_t>(n))),
                         from_sockaddr(ss));
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (!would_block(err)) co_return base::fail(std::error_code(err, std::system_category()));
    if (auto ec = co_await wait_ready(impl_->socket, rt::asio::socket_base::wait_read)) co_return base::fail(ec);
  }
}

rt::Task<base::Result<Datagram, std::error_code>> ZavSocket::recv_from() {
  return recv_into(recv_buf_);
}

PacketReceiver::PacketReceiver(std::shared_ptr<ZavSocket> socket) : socket_(std::move(socket)) {
  buf_.reserve(kMaxDatagram);
}

rt::Task<base::Result<Datagram, std::error_code>> PacketReceiver::recv() {
  return socket_->recv_into(buf_);
}

}  // namespace zav::zura
