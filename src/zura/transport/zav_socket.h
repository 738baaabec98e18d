// The UDP socket all mesh traffic of a node goes through, and the receiver a
// receive loop reads it with.
//
// The socket is created, configured (SO_RCVBUF, SO_SNDBUF, SO_REUSEADDR,
// non-blocking) and bound by this code before it is handed to the runtime.
// Sends and receives go through the non-blocking descriptor and wait for
// readiness only when the OS says the call would block.
//
// Receiving drains the socket in batches: one `recvmmsg` reads up to
// `kRecvBatch` datagrams into slots of the socket's receive pool, and the
// datagrams are handed out one by one as `Bytes` viewing their slot (no
// copy, no allocation once the pool is warm). A batch that came back short
// means the queue was empty, so the next read waits for readiness first
// instead of asking the OS for an empty answer. Datagrams read but not yet
// handed out stay with the socket, so a receiver that gives up (a handshake
// wait before the receive loop starts) leaves them to the next one. Receive
// buffers hold `kMaxDatagram` (8210) bytes, a full packet behind a routed
// header; anything longer arrives cut to fit and then fails the packet
// checks.
//
// Sending a batch (`send_batch`) takes `sendmmsg` calls of up to 64
// datagrams each and waits for writability only when the OS would block.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "rt/asio.h"
#include "base/socket_addr.h"

namespace zav::zura {

using Datagram = std::pair<base::Bytes, base::SocketAddr>;

// Datagrams one `recvmmsg` reads at most.
inline constexpr size_t kRecvBatch = 32;

// One datagram of a batched send; `data` must stay alive until the send
// completes.
struct OutDatagram {
  std::span<const uint8_t> data;
  base::SocketAddr destination;
};

// System calls a socket has made for sending and receiving, and the
// datagrams they moved, since it was made (saturating).
struct SocketCalls {
  uint64_t send_calls = 0;
  uint64_t datagrams_sent = 0;
  uint64_t recv_calls = 0;
  uint64_t datagrams_received = 0;
};


// Safe for concurrent use. Receivers (through `recv_from` or a
// `PacketReceiver`) share the socket's one read state, so two receiving at
// once each get distinct datagrams; a node has one except while a connect
// begun before the receive loop started is still reading.
class ZavSocket {
 public:
  // Yields the bound socket on the calling task's runtime, or the OS error
  // of the step that failed (the descriptor is then closed). Completes
  // without suspending.
  [[nodiscard]] static rt::Task<base::Result<std::shared_ptr<ZavSocket>, std::error_code>>
  with_config(base::SocketAddr bind_addr, size_t recv_buffer_size, size_t send_buffer_size);

  ~ZavSocket();
  ZavSocket(const ZavSocket&) = delete;
  ZavSocket& operator=(const ZavSocket&) = delete;

  // Datagrams the OS dropped because the receive queue was full, since the
  // socket was made (0 where the OS does not tell).
  [[nodiscard]] uint64_t receive_drops() const noexcept;
  // The receive buffer the OS granted, in bytes.
  [[nodiscard]] size_t receive_buffer() const noexcept;

  // The address the OS reports after binding (with the assigned port).
  [[nodiscard]] const base::SocketAddr& local_addr() const noexcept { return local_addr_; }

  // The error of every operation once the runtime the socket was made on
  // has stopped (a node may outlive it, its loops on another runtime):
  // "the socket's runtime has stopped". Nothing is sent or received then.
  [[nodiscard]] static std::error_code runtime_stopped() noexcept;

  // Sends `data` as one datagram. Yields the byte count or the OS error;
  // cancellation while waiting for writability yields operation_canceled,
  // a stopped runtime `runtime_stopped`; neither sends anything.
  // `data` must stay alive until it completes.
  [[nodiscard]] rt::Task<base::Result<size_t, std::error_code>> send_to(
      std::span<const uint8_t> data, base::SocketAddr destination);

  // Sends `data` as one datagram without waiting: when the OS cannot take
  // it at once the datagram is not sent and the would-block error is
  // returned.
  [[nodiscard]] base::Result<size_t, std::error_code> try_send_to(std::span<const uint8_t> data,
                                                                 const base::SocketAddr& destination);

  // Sends every datagram of `out`, in order, in as few system calls as the
  // OS allows, waiting for writability whenever it would block. A datagram
  // the OS refuses gets its error in `errors[i]` (which must be as long as
  // `out`; entries of sent datagrams are left empty) and the rest still go.
  // Yields how many were sent. Cancellation while waiting, or a stopped
  // runtime, marks every datagram not yet sent with operation_canceled or
  // `runtime_stopped`. Awaited at once: `out`, its bytes and `errors` must
  // stay alive until it completes.
  [[nodiscard]] rt::Task<size_t> send_batch(std::span<const OutDatagram> out, std::span<std::error_code> errors);

  // The next datagram: one already read, or the next batch from the OS.
  // Yields the OS error of a failed read. Cancellation while waiting, or a
  // stopped runtime, yields operation_canceled (`runtime_stopped` when
  // the runtime was gone before the call) and consumes nothing.
  [[nodiscard]] rt::Task<base::Result<Datagram, std::error_code>> recv_from();

  // A datagram already read from the OS, without a system call or a wait;
  // nothing once the last batch read is handed out.
  [[nodiscard]] std::optional<Datagram> try_next();

  [[nodiscard]] SocketCalls calls() const noexcept;

 private:
  struct Impl;
  explicit ZavSocket(std::unique_ptr<Impl> impl, base::SocketAddr local) noexcept;

  std::unique_ptr<Impl> impl_;
  base::SocketAddr local_addr_;
};

// A receive loop's reader of the socket's batches: each call hands on one
// datagram as an immutable buffer with its source address. Holds no state
// of its own: what was read and not handed out stays with the socket.
// Confined to one task.
class PacketReceiver {
 public:
  explicit PacketReceiver(std::shared_ptr<ZavSocket> socket) : socket_(std::move(socket)) {}

  // As `ZavSocket::recv_from`.
  [[nodiscard]] rt::Task<base::Result<Datagram, std::error_code>> recv() { return socket_->recv_from(); }
  // As `ZavSocket::try_next`: what the last batch still holds, so a loop
  // can handle a whole batch after one wait.
  [[nodiscard]] std::optional<Datagram> try_next() { return socket_->try_next(); }

 private:
  std::shared_ptr<ZavSocket> socket_;
};

}  // namespace zav::zura
