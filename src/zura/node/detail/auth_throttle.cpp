#include "zura/node/detail/auth_throttle.h"

#include "base/clock.h"
#include "zura/node/channels.h"
#include "zura/node/dispatch_ctx.h"

namespace zav::zura::detail {

namespace {
constexpr uint16_t kThrottleOff = 0xFFFF;
}

bool is_auth_throttled(DispatchCtx& ctx, uint64_t peer) {
  if (ctx.auth_failure_threshold == kThrottleOff) return false;
  return ctx.channels->auth_failures.compute(peer, [](std::optional<AuthFailureState>& st) {
    if (!st || !st->throttled_until) return false;
    if (base::mono_now() < *st->throttled_until) return true;
    // Lapsed: the record goes back to empty, so the next failure opens a
    // new window.
    st->throttled_until.reset();
    st->failures = 0;
    st->window_start = {};
    return false;
  });
}

void record_auth_failure(DispatchCtx& ctx, uint64_t peer) {
  const uint16_t threshold = ctx.auth_failure_threshold;
  if (threshold == kThrottleOff) return;
  const base::MonoTime now = base::mono_now();
  const base::Duration window = ctx.auth_failure_window;
  const base::Duration hold = ctx.auth_throttle_duration;
  ctx.channels->auth_failures.compute(peer, [&](std::optional<AuthFailureState>& st) {
    if (!st) st.emplace();
    // No failure counted means no window is open.
    const bool open = st->failures != 0;
    const auto elapsed = now > st->window_start ? now - st->window_start : base::MonoTime::duration::zero();
    if (!open || elapsed >= window.to_chrono()) {
      st->window_start = now;
      st->failures = 0;
    }
    if (st->failures < UINT16_MAX) ++st->failures;
    if (st->failures >= threshold) st->throttled_until = base::deadline_after(now, hold);
  });
}

void clear_auth_failures(DispatchCtx& ctx, uint64_t peer) { ctx.channels->auth_failures.remove(peer); }

}  // namespace zav::zura::detail
