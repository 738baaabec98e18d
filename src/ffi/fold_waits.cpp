#include "ffi/fold_waits.h"

#include "base/duration.h"
#include "ffi/codes.h"
#include "ffi/state.h"
#include "rt/time.h"

namespace zav::ffi {

int32_t wait_for_seq(const mirvan::AdapterHandle& adapter, uint64_t seq, uint32_t timeout_ms) {
  auto wait = [](mirvan::AdapterHandle a, uint64_t s, uint32_t t) -> rt::Task<int32_t> {
    if (t == 0) {
      auto r = co_await a.wait_for_seq(s);
      co_return r ? code(StateCode::Ok) : code(StateCode::FoldStopped);
    }
    auto r = co_await rt::timeout(base::Duration::from_millis(t), a.wait_for_seq(s));
    if (!r) co_return code(StateCode::TimedOut);
    co_return *r ? code(StateCode::Ok) : code(StateCode::FoldStopped);
  };
  auto r = state_block_on(wait(adapter, seq, timeout_ms));
  return r ? *r : code(StateCode::FoldStopped);
}

namespace {

// As the adapter's own poll, for the answer that may not wait.
int32_t poll_applied(const mirvan::AdapterHandle& adapter, uint64_t seq) {
  auto applied = [&] {
    if (seq < adapter.start()) return true;
    auto at = adapter.applied_through();
    return at && *at >= seq;
  };
  if (applied()) return code(StateCode::Ok);
  if (adapter.is_running()) return code(StateCode::TimedOut);
  // The fold may have moved on just before it ended.
  return applied() ? code(StateCode::Ok) : code(StateCode::FoldStopped);
}

}  // namespace

int32_t wait_for_token(const mirvan::AdapterHandle& adapter, uint64_t origin_hash, uint64_t seq,
                       uint32_t timeout_ms) {
  if (timeout_ms == 0) {
    if (origin_hash != adapter.origin_hash()) return code(StateCode::WrongOrigin);
    return poll_applied(adapter, seq);
  }
  auto wait = [](mirvan::AdapterHandle a, pelox::WriteToken token, uint32_t t) -> rt::Task<int32_t> {
    auto r = co_await a.wait_for_token(token, base::Duration::from_millis(t));
    if (r) co_return code(StateCode::Ok);
    switch (r.error().kind) {
      case mirvan::WaitForTokenErrorKind::Timeout:
        co_return code(StateCode::TimedOut);
      case mirvan::WaitForTokenErrorKind::WrongOrigin:
        co_return code(StateCode::WrongOrigin);
      case mirvan::WaitForTokenErrorKind::Saturated:
        co_return code(StateCode::WaitQueueFull);
      case mirvan::WaitForTokenErrorKind::Stopped:
        co_return code(StateCode::FoldStopped);
    }
    co_return code(StateCode::FoldStopped);
  };
  auto r = state_block_on(wait(adapter, pelox::WriteToken{origin_hash, seq}, timeout_ms));
  return r ? *r : code(StateCode::FoldStopped);
}

}  // namespace zav::ffi
