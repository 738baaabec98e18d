// Waits by sequence number and by write token.
#include <chrono>

#include "base/clock.h"
#include "mirvan/detail/adapter_inner.h"
#include "rt/select.h"
#include "rt/time.h"

namespace zav::mirvan {

namespace {

using detail::AdapterInner;
using detail::kNone;
using SeqOutcome = base::Result<void, FoldStopped>;

// The outcome of a wait for `seq` as things stand, or nothing while the
// fold task may still reach it.
std::optional<SeqOutcome> poll(const AdapterInner& in, uint64_t seq) {
  if (seq < in.start) return SeqOutcome{};
  const uint64_t at = in.applied_through.load(std::memory_order_acquire);
  if (at != kNone && at >= seq) return SeqOutcome{};
  if (in.running.load(std::memory_order_acquire)) return std::nullopt;
  // Read again: the task may have moved on just before it ended.
  const uint64_t last = in.applied_through.load(std::memory_order_acquire);
  if (last != kNone && last >= seq) return SeqOutcome{};
  return SeqOutcome(base::fail(FoldStopped{detail::some_unless_none(last)}));
}

rt::Task<SeqOutcome> wait_seq(std::shared_ptr<AdapterInner> in, uint64_t seq) {
  for (;;) {
    auto woken = in->waiters.prepare();
    if (auto r = poll(*in, seq)) co_return std::move(*r);
    co_await woken.wait();
  }
}

rt::Task<base::Result<void, WaitForTokenError>> wait_token(std::shared_ptr<AdapterInner> in, pelox::WriteToken token,
                                                           base::Duration timeout) {
  using R = base::Result<void, WaitForTokenError>;
  if (token.origin_hash != in->origin_hash) {
    co_return base::fail(WaitForTokenError{WaitForTokenErrorKind::WrongOrigin, token.origin_hash, in->origin_hash, {}});
  }
  rt::SemaphorePermit permit;
  if (in->token_waiters) {
    auto p = in->token_waiters->try_acquire();
    if (!p) co_return base::fail(WaitForTokenError{WaitForTokenErrorKind::Saturated, 0, 0, {}});
    permit = std::move(*p);
  }
  // A timeout the clock cannot add waits on the fold alone.
  const base::MonoTime deadline = base::deadline_after(base::mono_now(), timeout);
  for (;;) {
    auto woken = in->waiters.prepare();
    if (auto r = poll(*in, token.seq)) {
      if (*r) co_return R{};
      co_return base::fail(WaitForTokenError{WaitForTokenErrorKind::Stopped, 0, 0, r->error().applied_through});
    }
    const base::MonoTime now = base::mono_now();
    if (now >= deadline) co_return base::fail(WaitForTokenError{WaitForTokenErrorKind::Timeout, 0, 0, {}});
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    (void)co_await rt::race(woken.wait(), rt::sleep(base::Duration::from_nanos(static_cast<uint64_t>(left.count()))));
  }
}

}  // namespace

rt::Task<base::Result<void, FoldStopped>> AdapterHandle::wait_for_seq(uint64_t seq) const {
  return wait_seq(inner_, seq);
}

rt::Task<base::Result<void, WaitForTokenError>> AdapterHandle::wait_for_token(pelox::WriteToken token,
                                                                              base::Duration timeout) const {
  return wait_token(inner_, token, timeout);
}

}  // namespace zav::mirvan
