// The stream loops: the grant drainer (woken by a stored-permit notify or
// every 1 ms), the retransmit loop (every 25 ms) and the token sweep (every
// `token_sweep_interval`, catching up missed ticks; off at the largest
// duration).
#include "rt/notify.h"
#include "rt/time.h"
#include "zura/node/detail/loops.h"
#include "zura/node/detail/until_stopped.h"
#include "zura/node/streams.h"

namespace zav::zura::detail {

namespace {

constexpr base::Duration kDrainerIdle = base::Duration::from_millis(1);
constexpr base::Duration kRetransmitPeriod = base::Duration::from_millis(25);

rt::Task<void> wake_or_idle(std::shared_ptr<rt::Notify> wakeup) {
  co_await rt::race(wakeup->notified(), rt::sleep(kDrainerIdle));
}

}  // namespace

// Grants, NACKs and ack ranges are built and sent by the streams work; the
// loops run their schedule already.
rt::Task<void> stream_grant_drainer_loop(ShutdownSignal stop, std::shared_ptr<ZavSocket> /*socket*/,
                                         std::shared_ptr<NodeStreams> streams,
                                         std::shared_ptr<NodeSessions> /*sessions*/, bool /*ack_ranges_enabled*/) {
  for (;;) {
    const bool stopped = !(co_await until_stopped(stop, wake_or_idle(streams->stream_wakeup))).has_value();
    if (stopped) co_return;
  }
}

rt::Task<void> retransmit_loop(ShutdownSignal stop, std::shared_ptr<ZavSocket> /*socket*/,
                               std::shared_ptr<NodeStreams> /*streams*/, std::shared_ptr<NodeSessions> /*sessions*/,
                               bool /*ack_ranges_enabled*/) {
  for (;;) {
    const bool stopped = !(co_await until_stopped(stop, rt::sleep(kRetransmitPeriod))).has_value();
    if (stopped) co_return;
  }
}

rt::Task<void> token_sweep_loop(ShutdownSignal stop, base::Duration interval,
                                std::shared_ptr<NodeChannels> /*channels*/, std::shared_ptr<NodeSessions> /*sessions*/) {
  if (interval.is_never() || interval.is_zero()) {
    co_await wait_stopped(stop);
    co_return;
  }
  rt::Interval ticks(interval, rt::MissedTick::Burst);
  co_await ticks.tick();  // the first tick is due at once and makes no pass
  for (;;) {
    const bool stopped = !(co_await until_stopped(stop, ticks.tick())).has_value();
    if (stopped) co_return;
    // The re-verification pass over retained chains comes with the token
    // work.
  }
}

}  // namespace zav::zura::detail
