#include "zura/rpc/cancellation_token.h"

#include <atomic>

#include "rt/notify.h"

namespace zav::zura {

struct RpcCancellationToken::State {
  std::atomic<bool> cancelled{false};
  rt::Notify notify;
};

RpcCancellationToken::RpcCancellationToken() : st_(std::make_shared<State>()) {}

void RpcCancellationToken::cancel() const {
  st_->cancelled.store(true, std::memory_order_release);
  st_->notify.notify_waiters();
}

bool RpcCancellationToken::is_cancelled() const { return st_->cancelled.load(std::memory_order_acquire); }

rt::Task<void> RpcCancellationToken::cancelled() const {
  auto st = st_;
  auto wait = st->notify.prepare();
  if (st->cancelled.load(std::memory_order_acquire)) co_return;
  co_await wait.wait();
}

}  // namespace zav::zura
