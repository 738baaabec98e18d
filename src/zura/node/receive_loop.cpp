// The receive loop: the only reader of the node socket once the node has
// started. Nothing in it waits except the socket itself.
#include <optional>
#include <system_error>

#include "zura/node/detail/loops.h"
#include "zura/node/detail/until_stopped.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/inbound/receive.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura::detail {

namespace {

using Received = base::Result<Datagram, std::error_code>;

// The receive, raced as a void branch: a datagram-sized value carried
// through the race's child coroutine trips g++ 12's uninitialised-use
// analysis. `out` lives in the awaiting frame, which outlives this.
rt::Task<void> receive_into(PacketReceiver& receiver, std::optional<Received>& out) {
  out.emplace(co_await receiver.recv());
}

}  // namespace

rt::Task<void> receive_loop(ShutdownSignal stop, std::shared_ptr<ZavSocket> socket,
                            std::shared_ptr<DispatchCtx> ctx) {
  PacketReceiver receiver(std::move(socket));
  for (;;) {
    std::optional<Received> got;
    const bool stopped = !(co_await until_stopped(stop, receive_into(receiver, got))).has_value();
    if (stopped || !got) co_return;
    if (!*got) {
      // A receive cut off without our asking means a runtime is stopping
      // (this loop's, or the socket's when the loop runs on another one);
      // other errors (ICMP reports on UDP) pass.
      if (got->error() == std::errc::operation_canceled || got->error() == ZavSocket::runtime_stopped()) co_return;
      continue;
    }
    auto& [bytes, from] = **got;
    inbound::handle_datagram(*ctx, std::move(bytes), from);
  }
}

}  // namespace zav::zura::detail
