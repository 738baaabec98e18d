// The receive loop: the only reader of the node socket once the node has
// started. Nothing in it waits except the socket itself, and every
// datagram is decoded and dispatched on the thread that read it.
#include <system_error>

#include "zura/node/detail/loops.h"
#include "zura/node/detail/until_stopped.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/inbound/receive.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura::detail {

namespace {

// Reads and dispatches until the socket fails for good or the read is cut
// off. The stop signal is registered once around all of it, not around
// each read: a stop cancels the read in progress, which ends the loop.
rt::Task<void> read_datagrams(std::shared_ptr<ZavSocket> socket, std::shared_ptr<DispatchCtx> ctx) {
  PacketReceiver receiver(std::move(socket));
  for (;;) {
    auto got = co_await receiver.recv();
    if (!got) {
      // A receive cut off without our asking means a runtime is stopping
      // (this loop's, or the socket's when the loop runs on another one);
      // other errors (ICMP reports on UDP) pass.
      if (got.error() == std::errc::operation_canceled || got.error() == ZavSocket::runtime_stopped()) co_return;
      continue;
    }
    auto& [bytes, from] = *got;
    inbound::handle_datagram(*ctx, std::move(bytes), from);
  }
}

}  // namespace

rt::Task<void> receive_loop(ShutdownSignal stop, std::shared_ptr<ZavSocket> socket,
                            std::shared_ptr<DispatchCtx> ctx) {
  (void)co_await until_stopped(stop, read_datagrams(std::move(socket), std::move(ctx)));
}

}  // namespace zav::zura::detail
