// The UDP socket all mesh traffic of a node goes through, and the receiver a
// receive loop reads it with.
//
// The socket is created, configured (SO_RCVBUF, SO_SNDBUF, SO_REUSEADDR,
// non-blocking) and bound by this code before it is handed to the runtime.
// Sends and receives go through the non-blocking descriptor and wait for
// readiness only when the OS says the call would block. Receive buffers
// hold `kMaxDatagram` (8210) bytes, a full packet behind a routed header;
// anything longer arrives cut to fit and then fails the packet checks.
#pragma once

#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "rt/asio.h"
#include "base/socket_addr.h"

namespace zav::zura {

using Datagram = std::pair<base::Bytes, base::SocketAddr>;


// Safe for concurrent use by any number of senders; one task at a time may
// receive (through `recv_from` or a `PacketReceiver`).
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

  // One datagram into the socket's own buffer, for callers that read before
  // a receive loop runs.
  [[nodiscard]] rt::Task<base::Result<Datagram, std::error_code>> recv_from();

 private:
  friend class PacketReceiver;
  struct Impl;
  explicit ZavSocket(std::unique_ptr<Impl> impl, base::SocketAddr local) noexcept;
  [[nodiscard]] rt::Task<base::Result<Datagram, std::error_code>> recv_into(
      std::vector<uint8_t>& buf);

  std::unique_ptr<Impl> impl_;
  base::SocketAddr local_addr_;
  std::vector<uint8_t> recv_buf_;
};

// A receive loop's reader: one datagram per call into its own reusable
// buffer, handed on as an immutable buffer with its source address.
// Confined to one task.
class PacketReceiver {
 public:
  explicit PacketReceiver(std::shared_ptr<ZavSocket> socket);

  // Yields the next datagram or the OS error. Cancellation while waiting, or
  // a stopped runtime, yields operation_canceled and consumes nothing.
  [[nodiscard]] rt::Task<base::Result<Datagram, std::error_code>> recv();

 private:
  std::shared_ptr<ZavSocket> socket_;
  std::vector<uint8_t> buf_;
};

}  // namespace zav::zura
