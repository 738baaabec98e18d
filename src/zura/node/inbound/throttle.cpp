// The authentication-failure throttle: a peer whose refused requests reach
// the threshold within one window is refused up front until a deadline.
#include <algorithm>
#include <limits>

#include "base/clock.h"
#include "zura/node/channels.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/zura_node.h"

namespace zav::zura {

namespace {

constexpr uint16_t kThrottleOff = 0xFFFF;

// Time from `since` to `now`, zero when the clock reads earlier.
base::Duration elapsed(base::MonoTime since, base::MonoTime now) {
  if (now <= since) return base::Duration::zero();
  return base::Duration::from_nanos(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count()));
}

}  // namespace

bool ZuraNode::is_auth_throttled(uint64_t peer, NodeIdMap<AuthFailureState>& failures, uint16_t threshold) {
  if (threshold == kThrottleOff) return false;
  return failures.compute(peer, [](std::optional<AuthFailureState>& st) {
    if (!st || !st->throttled_until) return false;
    if (base::mono_now() < *st->throttled_until) return true;
    // Lapsed: the record goes back to empty; the next failure opens a new
    // window.
    st->throttled_until.reset();
    st->window_start.reset();
    st->failures = 0;
    return false;
  });
}

void ZuraNode::record_auth_failure(uint64_t peer, const DispatchCtx& ctx) {
  const uint16_t threshold = ctx.auth_failure_threshold;
  if (threshold == kThrottleOff) return;
  const base::MonoTime now = base::mono_now();
  ctx.channels->auth_failures.compute(peer, [&](std::optional<AuthFailureState>& st) {
    if (!st) st.emplace();
    if (!st->window_start || elapsed(*st->window_start, now) >= ctx.auth_failure_window) {
      st->window_start = now;
      st->failures = 0;
    }
    if (st->failures < std::numeric_limits<uint16_t>::max()) ++st->failures;
    if (st->failures >= threshold) st->throttled_until = base::deadline_after(now, ctx.auth_throttle_duration);
  });
}

void ZuraNode::clear_auth_failures(uint64_t peer, NodeIdMap<AuthFailureState>& failures) {
  (void)failures.remove(peer);
}

}  // namespace zav::zura
