#include "zura/rpc/stream_cancel.h"

#include "rt/notify.h"
#include "rt/select.h"
#include "rt/task.h"

namespace zav::zura {

namespace {

rt::Task<void> watch_stream_cancel(std::shared_ptr<rt::Notify> notifier, rt::OneshotReceiver<std::monostate> stop,
                                   std::shared_ptr<RpcClientPending> pending, std::shared_ptr<RpcNodePort> node,
                                   PendingTicket ticket, uint64_t token) {
  // The notifier is looked at first: a token cancelled before the call was
  // armed has already stored its wake-up.
  auto fired = notifier->prepare();
  bool cancelled = fired.is_notified();
  if (!cancelled) {
    auto ended = co_await rt::until_notified(std::move(fired), stop.recv());
    cancelled = !ended.has_value();
    if (!cancelled) {
      // Both were ready: the token still wins.
      auto late = notifier->prepare();
      cancelled = late.is_notified();
    }
  }
  if (cancelled) pending->remove(ticket);
  node->release_cancel_token(token);
}

}  // namespace

StreamCancelStop arm_stream_cancel(std::shared_ptr<RpcNodePort> node, std::optional<uint64_t> cancel_token,
                                   std::shared_ptr<RpcClientPending> pending, PendingTicket ticket,
                                   const rt::Executor& executor) {
  auto [stop, stopped] = rt::oneshot<std::monostate>();
  const uint64_t token = cancel_token.value_or(0);
  if (token == 0 || !node) return std::move(stop);
  auto notifier = node->register_cancel_notify(token);
  rt::spawn(executor, watch_stream_cancel(std::move(notifier), std::move(stopped), std::move(pending),
                                          std::move(node), ticket, token))
      .detach();
  return std::move(stop);
}

}  // namespace zav::zura
