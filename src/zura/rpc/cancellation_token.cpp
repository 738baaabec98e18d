#include "zura/rpc/cancellation_token.h"

#include <atomic>
#include <mutex>

#include "rt/notify.h"

namespace zav::zura {

// The notification is made by the first wait: most calls are never
// waited on for a cancel, and their tokens cost one allocation.
struct RpcCancellationToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::unique_ptr<rt::Notify> notify;  // under mu; set once
};

RpcCancellationToken::RpcCancellationToken() : st_(std::make_shared<State>()) {}

void RpcCancellationToken::cancel() const {
  st_->cancelled.store(true, std::memory_order_seq_cst);
  rt::Notify* n = nullptr;
  {
    std::lock_guard lk(st_->mu);
    n = st_->notify.get();
  }
  // A wait that made its notification after this look reads the flag
  // after preparing, so it is not missed.
  if (n) n->notify_waiters();
}

bool RpcCancellationToken::is_cancelled() const { return st_->cancelled.load(std::memory_order_acquire); }

rt::Task<void> RpcCancellationToken::cancelled() const {
  auto st = st_;
  rt::Notify* n = nullptr;
  {
    std::lock_guard lk(st->mu);
    if (!st->notify) st->notify = std::make_unique<rt::Notify>();
    n = st->notify.get();
  }
  auto wait = n->prepare();
  if (st->cancelled.load(std::memory_order_seq_cst)) co_return;
  co_await wait.wait();
}

}  // namespace zav::zura
